/*
 * Checks the choice between writing and preserving blob references, then both policies, against a
 * table writer that only records what it is given. The policies run on hand-built keys and
 * metadata, and the tests compare the recorded strings and the metadata from FinishOutput with
 * worked numbers. Blob output goes to an in-memory object, so no real files are needed.
 */
#include "varnel/value_separation.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/varint.h"
#include "varnel/sstable/test_writable.h"

namespace varnel {
namespace {

using base::InternalKeyKind;
using base::MakeInternalKey;

const base::Compare& Cmp() { return base::DefaultComparer()->Compare; }

// A table with bounds a to b and a given reference depth. It gets no blob references of its own,
// which is enough for the depth functions, as they read only the depth field.
manifest::TablePtr T(int num, const char* a, const char* b, int64_t depth) {
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = base::TableNum(num);
  t->blob_reference_depth = depth;
  t->ExtendPointKeyBounds(Cmp(), MakeInternalKey(a, 1, InternalKeyKind::kSet),
                          MakeInternalKey(b, 1, InternalKeyKind::kSet));
  return t;
}

// Records what reaches the table: "key=value" in place, "key->(ref,len,blk,id)" by handle.
class Recorder final : public sstable::RawWriter {
 public:
  std::vector<std::string> got;
  // The force-obsolete flag is dropped here and in AddWithBlobHandle, so these tests do not cover
  // it.
  platform::Error Add(const base::InternalKey& k, std::string_view v, bool) override {
    got.push_back(std::string(k.user_key) + "=" + std::string(v));
    return {};
  }
  platform::Error AddWithBlobHandle(const base::InternalKey& k,
                                    const sstable::blob::InlineHandle& h, uint8_t, bool) override {
    got.push_back(std::string(k.user_key) + "->(" + std::to_string(h.preface.reference_id) + "," +
                  std::to_string(h.preface.value_len) + "," + std::to_string(h.suffix.block_id) +
                  "," + std::to_string(h.suffix.value_id) + ")");
    return {};
  }
  // The remaining overrides only satisfy the interface: the policies call just the two Add methods
  // on their writer.
  platform::Error Close() override { return {}; }
  int ComparePrev(std::string_view) const override { return 1; }
  platform::Error EncodeSpan(const keyspan::Span&) override { return {}; }
  platform::Error Error() const override { return {}; }
  uint64_t EstimatedSize() const override { return 0; }
  Result<const sstable::WriterMetadata*> Metadata() const override { return nullptr; }
  void SetSnapshotPinnedProperties(uint64_t, uint64_t, uint64_t) override {}
  platform::Error AddDataBlock(std::string_view, std::string_view,
                               const sstable::block::HandleWithProperties&) override {
    return {};
  }
  platform::Error CopyDataBlocks(base::Context*, const std::vector<sstable::IndexEntry>&,
                                 objstorage::ReadHandle*) override {
    return {};
  }
  void CopyProperties(const sstable::Properties&) override {}
  void SetFilter(std::unique_ptr<sstable::FilterWriter>) override {}
};

// The value is held in place, so PreserveBlobReferences would copy such a record through without
// making a reference.
base::InternalKV KV(const char* key, InternalKeyKind kind, std::string_view v) {
  return base::InternalKV{MakeInternalKey(key, 5, kind), base::InternalValue::MakeInPlace(v)};
}

TEST(ValueSeparation, ReferenceDepthDecidesWriteOrPreserve) {
  std::vector<CompactionLevel> in{
      CompactionLevel{
          3, manifest::NewLevelSliceKeySorted(Cmp(), {T(1, "a", "b", 1), T(2, "c", "d", 2)}), {}},
      CompactionLevel{4, manifest::NewLevelSliceKeySorted(Cmp(), {T(3, "a", "d", 1)}), {}}};
  // Level 3 counts its largest depth, 2, not the sum of its tables, and level 4 adds 1.
  EXPECT_EQ(CompactionBlobReferenceDepth(in), 3);
  EXPECT_FALSE(ShouldWriteBlobFiles(false, in, 3).write_new);
  EXPECT_EQ(ShouldWriteBlobFiles(false, in, 3).depth, 3);
  // Depth 3 is over the limit of 2, so the values are rewritten.
  EXPECT_TRUE(ShouldWriteBlobFiles(false, in, 2).write_new);
  // A flush writes new files even for inputs that a compaction would preserve.
  EXPECT_TRUE(ShouldWriteBlobFiles(true, in, 3).write_new);

  // The level's own file slice is empty, so the expected 2 can come only from the two sub-levels.
  CompactionLevel l0{0, {}, {}};
  l0.l0_sublevel_info = {SublevelInfo{manifest::NewLevelSliceKeySorted(Cmp(), {T(4, "a", "b", 1)}),
                                      manifest::L0Sublevel(0)},
                         SublevelInfo{manifest::NewLevelSliceKeySorted(Cmp(), {T(5, "a", "b", 1)}),
                                      manifest::L0Sublevel(1)}};
  EXPECT_EQ(CompactionBlobReferenceDepth({l0}), 2);
}

TEST(ValueSeparation, NewBlobFilesTakeValuesOfTheMinimumSize) {
  std::shared_ptr<sstable::MemObject> obj;
  int misuse = 0;
  WriteNewBlobFiles vs(
      base::DefaultComparer(),
      [&]() -> Result<WriteNewBlobFiles::NewObject> {
        auto [o, w] = sstable::NewMemWritable();
        // Kept outside the callback so the test can still look at the object once the writer is
        // gone.
        obj = o;
        objstorage::ObjectMetadata m;
        m.disk_file_num = base::DiskFileNum(42);
        m.file_type = base::FileType::kBlob;
        return WriteNewBlobFiles::NewObject{std::move(w), m};
      },
      [](std::string_view, size_t, std::string_view v) -> Result<base::ShortAttribute> {
        // "bad!" is four bytes long on purpose: a shorter value would stay in place before the
        // extractor saw it.
        if (v == "bad!") return platform::Unexpected(platform::errors::New("refused"));
        return base::ShortAttribute(1);
      },
      {}, 4, [&](std::string_view, std::string_view, const Error&) { misuse++; });
  Recorder w;
  ASSERT_OK(vs.Add(&w, KV("a", InternalKeyKind::kSet, "abc"), false));
  ASSERT_OK(vs.Add(&w, KV("b", InternalKeyKind::kSet, "abcd"), false));
  ASSERT_OK(vs.Add(&w, KV("c", InternalKeyKind::kMerge, "abcdef"), false));
  ASSERT_OK(vs.Add(&w, KV("d", InternalKeyKind::kSet, "bad!"), false));
  // "abc" is below the minimum of 4, "abcd" just reaches it and becomes value 0 of block 0,
  // "abcdef" is a merge operand, and "bad!" was refused by the extractor.
  EXPECT_EQ(w.got, (std::vector<std::string>{"a=abc", "b->(0,4,0,0)", "c=abcdef", "d=bad!"}));
  EXPECT_EQ(misuse, 1);
  auto m = vs.FinishOutput();
  ASSERT_OK(m);
  EXPECT_EQ(uint64_t(m->blob_file_object.disk_file_num), 42u);
  EXPECT_EQ(m->blob_reference_depth, 1);
  ASSERT_EQ(m->blob_references.size(), 1u);
  // Only "abcd" went into the blob file, hence 4 bytes.
  EXPECT_EQ(m->blob_references[0].value_size, 4u);
  EXPECT_TRUE(obj->finished);
  // The next table starts without a blob file.
  auto empty = vs.FinishOutput();
  ASSERT_OK(empty);
  EXPECT_EQ(uint64_t(empty->blob_file_object.disk_file_num), 0u);
}

TEST(ValueSeparation, PreservedReferencesKeepTheirFiles) {
  auto f = std::make_shared<manifest::PhysicalBlobFile>();
  f->size = 500;
  f->value_size = 1000;
  // Both ids share one metadata object, and the output depth of 5 is above the number of files, so
  // the file count must limit the result.
  PreserveBlobReferences vs({{base::BlobFileID(7), f}, {base::BlobFileID(8), f}}, 5);
  std::string suffix;
  // The encoded suffix is block id 3 followed by value id 9, which Add decodes and writes again
  // unchanged.
  base::AppendUvarint(&suffix, 3);
  base::AppendUvarint(&suffix, 9);
  // The pair holds the value length and the short attribute; Add takes both from here.
  base::LazyFetcher f7{nullptr, {100, 0}, base::BlobFileID(7)};
  base::LazyFetcher f8{nullptr, {60, 0}, base::BlobFileID(8)};
  Recorder w;
  auto add = [&](const char* k, base::LazyFetcher* lf) {
    base::InternalKV kv{MakeInternalKey(k, 5, InternalKeyKind::kSet),
                        base::InternalValue(base::LazyValue{suffix, lf})};
    return vs.Add(&w, kv, false);
  };
  ASSERT_OK(add("a", &f7));
  ASSERT_OK(add("b", &f8));
  ASSERT_OK(add("c", &f7));
  // "c" reuses id 0, as file 7 already has an entry; only the reference id differs between the two
  // files.
  EXPECT_EQ(w.got, (std::vector<std::string>{"a->(0,100,3,9)", "b->(1,60,3,9)", "c->(0,100,3,9)"}));
  auto m = vs.FinishOutput();
  ASSERT_OK(m);
  EXPECT_EQ(m->blob_reference_depth, 2);
  // 100 + 60 + 100, counting both values of file 7.
  EXPECT_EQ(m->blob_reference_size, 260u);
  ASSERT_EQ(m->blob_references.size(), 2u);
  EXPECT_EQ(m->blob_references[0].estimated_physical_size, 100u);  // 200 × 500 / 1000

  base::LazyFetcher unknown{nullptr, {10, 0}, base::BlobFileID(9)};
  // Add accepts a file that is not among the inputs; the lookup happens in FinishOutput, which
  // then fails.
  ASSERT_OK(add("d", &unknown));
  auto bad = vs.FinishOutput();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "varnel: blob file B000009 not found among input sstables");
}

}  // namespace
}  // namespace varnel
