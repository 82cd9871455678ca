// WAL replay over any segment files, and log file names.
//
// Input, first byte: bit 7 set: the rest is a file name (a log name parsed and made again
// parses the same). Otherwise the low 2 bits + 1 segments follow, each a directory byte (bit 0:
// primary or secondary), a 2-byte little-endian length and that many bytes, all segments of
// log 7. Checked: the scan finds the log; replay ends with the end of the log or a corruption
// error; every record replayed is a non-empty batch, newer than the one before; the records,
// written again through the log manager, replay the same.
#include <cstring>

#include "fuzz/fuzz.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/batchrepr/batchrepr.h"
#include "varnel/internal/base/error.h"
#include "varnel/record/record.h"
#include "varnel/vfs/vfstest/mem_fs.h"
#include "varnel/wal/wal.h"

namespace {

namespace errors = platform::errors;
namespace wal = varnel::wal;
using varnel::vfs::vfstest::MemFS;

constexpr wal::NumWAL kLogNum{7};

void Must(const platform::Error& err, const char* what) {
  if (err) fuzz::Fail(__FILE__, __LINE__, what, err.Message());
}

struct Replay {
  std::vector<std::string> records;
  platform::Error end;
};

Replay ReplayAll(const std::vector<wal::Dir>& dirs) {
  auto logs = wal::Scan(dirs);
  FUZZ_CHECK_MSG(logs.has_value(), logs.error().Message());
  const wal::LogicalLog* log = logs->Get(kLogNum);
  Replay out;
  if (log == nullptr) {
    out.end = errors::EOF_();
    return out;
  }
  auto r = log->OpenForRead();
  for (;;) {
    std::string_view rec;
    wal::Offset off;
    if (platform::Error err = r->NextRecord(&rec, &off); err) {
      out.end = err;
      break;
    }
    out.records.emplace_back(rec);
  }
  Must(r->Close(), "Close");
  return out;
}

// Log 7 written through a standalone manager into a fresh file system.
std::shared_ptr<MemFS> Write(const std::vector<std::string>& records, bool wal_sync) {
  auto fs = MemFS::New();
  Must(fs->MkdirAll("db", 0700), "MkdirAll");
  wal::Options o;
  o.primary = wal::Dir{fs, "db"};
  o.write_wal_sync_offsets = [wal_sync] { return wal_sync; };
  auto m = wal::Init(o, {});
  FUZZ_CHECK_MSG(m.has_value(), m.error().Message());
  auto w = (*m)->Create(kLogNum, 1);
  FUZZ_CHECK_MSG(w.has_value(), w.error().Message());
  for (const std::string& rec : records) {
    platform::sync::WaitGroup wg;
    platform::Error err;
    wg.Add(1);
    auto n = (*w)->WriteRecord(std::span(reinterpret_cast<const uint8_t*>(rec.data()), rec.size()),
                               wal::SyncOptions{&wg, &err}, nullptr);
    FUZZ_CHECK_MSG(n.has_value(), n.error().Message());
    wg.Wait();
    Must(err, "sync");
  }
  auto closed = (*w)->Close();
  FUZZ_CHECK_MSG(closed.has_value(), closed.error().Message());
  Must((*m)->Close(), "manager Close");
  return fs;
}

std::string ReadFile(MemFS& fs, const std::string& name) {
  auto f = fs.Open(name);
  if (!f) fuzz::Fail(__FILE__, __LINE__, "Open", f.error().Message());
  std::string out;
  char buf[4096];
  for (;;) {
    varnel::vfs::IOResult r = (*f)->Read(buf);
    out.append(buf, r.n);
    if (r.err) break;
  }
  Must((*f)->Close(), "Close");
  return out;
}

std::string Batch(uint64_t seq, uint32_t count, std::string_view body) {
  std::string b(varnel::batchrepr::kHeaderLen, '\0');
  varnel::batchrepr::SetSeqNum(b, seq);
  varnel::batchrepr::SetCount(b, count);
  return b + std::string(body);
}

std::string Segment(int dir, const std::string& bytes) {
  std::string s(3, '\0');
  s[0] = static_cast<char>(dir);
  uint16_t n = static_cast<uint16_t>(std::min<size_t>(bytes.size(), 65535));
  std::memcpy(&s[1], &n, 2);
  return s + bytes.substr(0, n);
}

bool IsEnd(const platform::Error& err) {
  namespace record = varnel::record;
  return errors::Is(err, errors::EOF_()) || varnel::base::IsCorruptionError(err) ||
         errors::Is(err, record::ErrInvalidChunk()) || errors::Is(err, record::ErrZeroedChunk()) ||
         errors::Is(err, record::ErrUnexpectedEOF());
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  const std::vector<std::string> batches = {Batch(10, 1, "\x01\x01k\x01v"),
                                            Batch(11, 2, std::string(500, 'x')),
                                            Batch(13, 1, "\x00\x01z")};
  std::vector<std::string> seeds;
  for (bool wal_sync : {false, true}) {
    std::string log = ReadFile(*Write(batches, wal_sync), "db/000007.log");
    seeds.push_back(std::string(1, '\0') + Segment(0, log));
    // Two segments after a switch: the second repeats the last batch of the first.
    std::string first = ReadFile(*Write({batches[0], batches[1]}, wal_sync), "db/000007.log");
    std::string second = ReadFile(*Write({batches[1], batches[2]}, wal_sync), "db/000007.log");
    seeds.push_back(std::string(1, '\1') + Segment(0, first) + Segment(1, second));
    seeds.push_back(std::string(1, '\1') + Segment(0, first.substr(0, first.size() / 2)) +
                    Segment(1, second));
  }
  seeds.push_back("\x80" + wal::MakeLogFilename(kLogNum, 0));
  seeds.push_back("\x80" + wal::MakeLogFilename(wal::NumWAL{123456789}, 12));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  if (mode & 0x80) {
    std::string_view name = in.Rest();
    wal::ParsedLogName p = wal::ParseLogFilename(name);
    if (!p.ok) return 0;
    std::string again = wal::MakeLogFilename(p.num, p.index);
    wal::ParsedLogName q = wal::ParseLogFilename(again);
    FUZZ_CHECK_MSG(q.ok && q.num == p.num && q.index == p.index, again);
    return 0;
  }

  auto fs = MemFS::New();
  const std::vector<wal::Dir> dirs = {wal::Dir{fs, "primary"}, wal::Dir{fs, "secondary"}};
  for (const wal::Dir& d : dirs) Must(fs->MkdirAll(d.dirname, 0700), "MkdirAll");
  int segments = (mode & 3) + 1;
  for (int i = 0; i < segments && !in.empty(); i++) {
    const wal::Dir& d = dirs[in.Byte() & 1];
    std::string_view bytes = in.Take(in.Uint(2));
    auto f = fs->Create(fs->PathJoin({d.dirname, wal::MakeLogFilename(kLogNum, i)}),
                        std::string(varnel::vfs::kWriteCategoryUnspecified));
    FUZZ_CHECK_MSG(f.has_value(), f.error().Message());
    Must((*f)->Write(bytes).err, "Write");
    Must((*f)->Close(), "Close");
  }

  Replay first = ReplayAll(dirs);
  FUZZ_CHECK_MSG(IsEnd(first.end), first.end.Message());
  uint64_t last = 0;
  for (const std::string& rec : first.records) {
    auto h = varnel::batchrepr::ReadHeader(rec);
    FUZZ_CHECK(h.has_value() && h->count > 0);
    FUZZ_CHECK(last == 0 || h->seq_num > last);
    last = h->seq_num;
  }
  if (first.records.empty()) return 0;

  auto rewritten = Write(first.records, mode & 4);
  Replay second = ReplayAll({wal::Dir{rewritten, "db"}});
  FUZZ_CHECK(second.records == first.records);
  FUZZ_CHECK_MSG(errors::Is(second.end, errors::EOF_()), second.end.Message());
  return 0;
}
