// MANIFEST records: any bytes decode to an edit or an error without a crash; a decoded edit
// encodes to a record that decodes to the same edit and encodes to the same bytes.
#include "fuzz/fuzz.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/manifest/version_edit.h"

namespace {

using varnel::base::InternalKeyKind;
using varnel::base::MakeInternalKey;
using varnel::manifest::TableMetadata;
using varnel::manifest::VersionEdit;

}  // namespace

// Each round adds to the table of the round before: 0 has point keys alone, 1 adds range keys, 2
// adds a creation time, the compaction mark and a blob reference, and 3 makes the table virtual
// over backing 9 with a synthetic prefix.
std::vector<std::string> fuzz::Seeds() {
  const varnel::base::Compare& cmp = varnel::base::DefaultComparer()->Compare;
  std::vector<std::string> seeds;
  for (int i = 0; i < 4; i++) {
    VersionEdit ve;
    if (i == 0) ve.comparer_name = "leveldb.BytewiseComparator";
    ve.next_file_num = 10 + i;
    ve.last_seq_num = 100 * i;
    ve.deleted_tables[{i % 7, varnel::base::TableNum(3)}] = nullptr;
    auto t = std::make_shared<TableMetadata>();
    t->table_num = varnel::base::TableNum(5 + i);
    t->size = 1000;
    t->ExtendPointKeyBounds(cmp, MakeInternalKey("a", 1, InternalKeyKind::kSet),
                            MakeInternalKey("m", 2, InternalKeyKind::kSet));
    if (i >= 1) {
      t->ExtendRangeKeyBounds(
          cmp, MakeInternalKey("b", 3, InternalKeyKind::kRangeKeySet),
          varnel::base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "z"));
    }
    if (i >= 2) {
      t->creation_time = 1700000000;
      t->marked_for_compaction = true;
      t->blob_references.push_back({varnel::base::BlobFileID(4), 10, 0});
      t->blob_reference_depth = 1;
    }
    if (i == 3) {
      // A virtual table gets no backing object here; its new-table entry below carries the
      // backing's number instead, where a physical table has 0.
      t->is_virtual = true;
      t->synthetic_prefix_and_suffix.prefix = "p";
    } else {
      t->InitPhysicalBacking();
    }
    ve.new_tables.push_back({1, t, varnel::base::DiskFileNum(i == 3 ? 9 : 0)});
    auto p = std::make_shared<varnel::manifest::PhysicalBlobFile>();
    p->file_num = varnel::base::DiskFileNum(4);
    p->size = 50;
    p->value_size = 40;
    ve.new_blob_files.push_back({varnel::base::BlobFileID(4), p});
    std::string enc;
    if (ve.Encode(&enc)) fuzz::Fail(__FILE__, __LINE__, "seed encode", "");
    seeds.push_back(enc);
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VersionEdit ve;
  // Rejected input ends the run, because an edit whose Decode failed must not be used.
  if (ve.Decode(fuzz::AsString(data, size))) return 0;
  std::string enc;
  // Decoded bounds types are always point or range, so the marker is always known.
  FUZZ_CHECK(!ve.Encode(&enc));
  VersionEdit again;
  FUZZ_CHECK(!again.Decode(enc));
  const varnel::base::FormatKey fmt = varnel::base::FormatBytes;
  // The edits hold their tables through shared pointers, which differ between two decodes, so
  // equality is judged on the printed text.
  FUZZ_CHECK(again.DebugString(fmt) == ve.DebugString(fmt));
  std::string enc2;
  FUZZ_CHECK(!again.Encode(&enc2));
  // The second encoding is compared with the first, not with data, since the input may hold values
  // that decoding drops, such as the path id of tag 102.
  FUZZ_CHECK(enc2 == enc);
  return 0;
}
