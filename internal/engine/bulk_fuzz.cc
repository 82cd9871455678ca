// Bulk-import work files. Input, first byte: bit 0 clear: the rest is a work record of a
// session with (byte >> 1) indexes; checked: decoding fails only as damaged, and a decoded
// record encodes to the same bytes. Bit 0 set: the rest is a run, read from memory and, with
// bit 1, from a file whose recorded length is the input's; checked: reading fails only with the
// reader's own errors, records come in the order they are stored, and the records read, encoded
// again as a run of either kind, read back the same.
#include "fuzz/fuzz.h"
#include "internal/engine/bulk.h"
#include "internal/keys/keys.h"
#include "varnel/vfs/vfs.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace engine = korvane::engine;
namespace errors = platform::errors;
using varnel::vfs::vfstest::MemFS;

namespace {

struct Read {
  std::vector<engine::RunRecord> recs;
  platform::Error err;
};

Read ReadRun(varnel::vfs::FS& fs, const engine::ImportRun& run) {
  Read out;
  engine::RunList runs = {run};
  auto m = engine::MergedRuns::Open(fs, runs);
  if (!m) {
    out.err = m.error();
    return out;
  }
  for (;;) {
    std::string_view k, d;
    auto ok = (*m)->Next(&k, &d);
    if (!ok) {
      out.err = ok.error();
      return out;
    }
    if (!*ok) return out;
    out.recs.push_back(engine::RunRecord{std::string(k), std::string(d)});
  }
}

engine::ImportRun InFile(MemFS& fs, const std::string& name, std::string_view bytes, int64_t size) {
  auto f = fs.Create(name, engine::kImportCategory);
  FUZZ_CHECK(f.has_value());
  FUZZ_CHECK(!(*f)->Write(bytes).err);
  FUZZ_CHECK(!(*f)->Close());
  return engine::ImportRun{{}, name, size};
}

bool Damaged(const platform::Error& err) { return errors::Is(err, engine::ErrDamagedWorkFile()); }

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  std::string rec(1, static_cast<char>(2 << 1));
  const std::string key(16, '\x07');  // the entries view it
  std::vector<engine::WorkEntry> entries = {{0, 42, key}, {1, 7, key}};
  std::vector<engine::WorkPair> pairs = {{"\x02rec", "value"}, {"\x09hist", "h"}};
  engine::EncodeWorkRecord(rec, entries, pairs);
  seeds.push_back(rec);
  std::vector<engine::RunRecord> recs = {{korvane::keys::Record(1, 2, "a"), rec.substr(1)},
                                         {korvane::keys::Record(1, 2, "b"), "data"}};
  for (bool packed : {false, true}) {
    auto run = engine::EncodeRun(recs, packed);
    if (run) seeds.push_back(std::string(1, packed ? '\x03' : '\x01') + *run);
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::string_view body = in.Rest();
  if ((mode & 1) == 0) {
    std::vector<engine::WorkEntry> entries;
    std::vector<engine::WorkPair> pairs;
    platform::Error err = engine::DecodeWorkRecord(body, mode >> 1, entries, pairs);
    if (err) {
      FUZZ_CHECK_MSG(Damaged(err), err.Message());
      return 0;
    }
    std::string again;
    engine::EncodeWorkRecord(again, entries, pairs);
    FUZZ_CHECK(again == body);
    return 0;
  }
  auto fs = MemFS::New();
  FUZZ_CHECK(!fs->MkdirAll("/w", 0700));
  bool packed = (mode & 2) != 0;
  engine::ImportRun run = packed ? InFile(*fs, "/w/in", body, static_cast<int64_t>(body.size()))
                                 : engine::ImportRun{std::string(body), {}, 0};
  Read got = ReadRun(*fs, run);
  if (got.err) {
    FUZZ_CHECK_MSG(Damaged(got.err) || errors::Is(got.err, errors::UnexpectedEOF()),
                   got.err.Message());
  }
  for (size_t i = 1; i < got.recs.size(); i++) {
    // A run out of order still reads; the merge only relies on the order when it is kept.
    if (got.recs[i - 1].key >= got.recs[i].key) return 0;
  }
  for (bool again_packed : {false, true}) {
    auto enc = engine::EncodeRun(got.recs, again_packed);
    if (!enc) return 0;  // a record MinLZ cannot hold
    engine::ImportRun r = again_packed
                              ? InFile(*fs, "/w/again", *enc, static_cast<int64_t>(enc->size()))
                              : engine::ImportRun{*enc, {}, 0};
    Read back = ReadRun(*fs, r);
    FUZZ_CHECK_MSG(!back.err, back.err.Message());
    FUZZ_CHECK(back.recs.size() == got.recs.size());
    for (size_t i = 0; i < back.recs.size(); i++) {
      FUZZ_CHECK(back.recs[i].key == got.recs[i].key && back.recs[i].data == got.recs[i].data);
    }
  }
  return 0;
}
