// The chunked log reader over any bytes. Input: the log number (4 bytes, little-endian), the
// size of the reader's input pieces (1 byte), a flags byte, then the log.
//
// Flag 1 makes every checksum of the log right before it is read, so that mutations explore the
// chunk structure rather than die at the first checksum. Without it the log is cut to
// kMaxUnfixedLog bytes: each checksum failure costs a search for a flipped bit that grows with
// the square of the chunk's size.
//
// Checked: reading never fails other than by an end or a corruption error; the records and the
// error do not depend on how the input arrives (all at once or in small pieces); the records
// read, written again by the Writer, read back the same and end cleanly.
#include <cstring>

#include "fuzz/fuzz.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/record/endian.h"
#include "varnel/record/log_writer.h"
#include "varnel/record/record.h"
#include "varnel/record/test_util.h"

namespace {

namespace record = varnel::record;
namespace errors = platform::errors;
using record::testing::Bytes;
using record::testing::StringInput;
using record::testing::StringOutput;

struct ReadResult {
  std::vector<std::string> records;
  platform::Error end;
};

ReadResult ReadAll(const std::string& log, uint32_t log_num, size_t piece) {
  StringInput in(log, piece);
  record::Reader r(&in, log_num);
  ReadResult out;
  // Every record holds at least one byte of the log or ends at a chunk header.
  for (size_t i = 0; i <= log.size() + 1; i++) {
    auto rec = r.Next();
    if (!rec) {
      out.end = rec.error();
      return out;
    }
    std::string s;
    if (platform::Error err = rec->ReadAll(&s); err) {
      out.end = err;
      return out;
    }
    out.records.push_back(std::move(s));
  }
  fuzz::Fail(__FILE__, __LINE__, "reader ends", "more records than the log has bytes");
}

bool IsEndError(const platform::Error& err) {
  return errors::Is(err, errors::EOF_()) || errors::Is(err, record::ErrUnexpectedEOF()) ||
         errors::Is(err, record::ErrInvalidChunk()) || errors::Is(err, record::ErrZeroedChunk());
}

constexpr uint8_t kFixChecksums = 1;
constexpr size_t kMaxUnfixedLog = 6000;

std::string Framed(uint32_t log_num, uint8_t piece, const std::string& log,
                   uint8_t flags = kFixChecksums) {
  std::string s(6, '\0');
  std::memcpy(s.data(), &log_num, 4);
  s[4] = static_cast<char>(piece);
  s[5] = static_cast<char>(flags);
  return s + log;
}

// Rewrites the checksum of every chunk found by walking the blocks as the writer lays them out.
void FixChecksums(std::string* log) {
  auto* p = reinterpret_cast<uint8_t*>(log->data());
  for (size_t block = 0; block < log->size(); block += record::kBlockSize) {
    size_t end = std::min(log->size(), block + record::kBlockSize);
    size_t i = block;
    while (i + record::kLegacyHeaderSize <= end) {
      uint8_t type = p[i + 6];
      if (type == 0 || type >= record::kNumChunkTypes) break;
      size_t h = record::kChunkTypes[type].header_size;
      size_t len = record::LE16(p + i + 4);
      if (i + h + len > end) break;
      record::PutLE32(p + i, record::MaskedCRC(std::span<const uint8_t>(p + i + 6, h - 6 + len)));
      i += h + len;
    }
  }
}

std::string LegacyLog(const std::vector<std::string>& records) {
  StringOutput out;
  record::Writer w(&out);
  for (const std::string& r : records) {
    if (!w.WriteRecord(r)) fuzz::Fail(__FILE__, __LINE__, "WriteRecord", "");
  }
  if (w.Close()) fuzz::Fail(__FILE__, __LINE__, "Close", "");
  return out.data();
}

std::string WALLog(uint32_t log_num, bool wal_sync, const std::vector<std::string>& records) {
  StringOutput out;
  record::LogWriterSettings s;
  s.write_wal_sync_offsets = [wal_sync] { return wal_sync; };
  record::LogWriter w(&out, varnel::base::DiskFileNum{log_num}, std::move(s));
  for (const std::string& r : records) {
    platform::sync::WaitGroup wg;
    platform::Error err;
    wg.Add(1);
    if (!w.SyncRecord(Bytes(r), &wg, &err)) fuzz::Fail(__FILE__, __LINE__, "SyncRecord", "");
    wg.Wait();
  }
  if (w.Close()) fuzz::Fail(__FILE__, __LINE__, "Close", "");
  return out.data();
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  const std::vector<std::string> small = {"a", "", "hello world", std::string(300, 'x')};
  const std::vector<std::string> spanning = {std::string(40000, 'y'), "tail"};
  std::vector<std::string> seeds;
  seeds.push_back(Framed(0, 0, LegacyLog(small)));
  seeds.push_back(Framed(0, 17, LegacyLog(spanning)));
  seeds.push_back(Framed(0, 0, ""));
  for (bool wal_sync : {false, true}) {
    seeds.push_back(Framed(5, 0, WALLog(5, wal_sync, small)));
    seeds.push_back(Framed(5, 3, WALLog(5, wal_sync, spanning)));
    // A recycled file: the new log over the longer contents of an older one.
    std::string old_log = WALLog(4, wal_sync, {std::string(200, 'o'), std::string(200, 'p')});
    std::string new_log = WALLog(5, wal_sync, {"n"});
    seeds.push_back(
        Framed(5, 0, new_log + old_log.substr(std::min(new_log.size(), old_log.size()))));
    // A torn tail.
    std::string torn = WALLog(5, wal_sync, small);
    seeds.push_back(Framed(5, 0, torn.substr(0, torn.size() - 9)));
    // A damaged checksum, left as it is.
    std::string damaged = WALLog(5, wal_sync, small);
    damaged[1] ^= 0x10;
    seeds.push_back(Framed(5, 0, damaged, 0));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint32_t log_num = static_cast<uint32_t>(in.Uint(4));
  size_t piece = in.Byte();
  uint8_t flags = in.Byte();
  std::string log(in.Rest());
  if (flags & kFixChecksums) {
    FixChecksums(&log);
  } else if (log.size() > kMaxUnfixedLog) {
    log.resize(kMaxUnfixedLog);
  }

  ReadResult whole = ReadAll(log, log_num, SIZE_MAX);
  FUZZ_CHECK_MSG(IsEndError(whole.end), whole.end.Message());
  if (piece != 0) {
    ReadResult pieces = ReadAll(log, log_num, piece);
    FUZZ_CHECK(pieces.records == whole.records);
    FUZZ_CHECK_MSG(pieces.end.Message() == whole.end.Message(),
                   pieces.end.Message() + " vs " + whole.end.Message());
  }

  ReadResult again = ReadAll(LegacyLog(whole.records), 0, SIZE_MAX);
  FUZZ_CHECK(again.records == whole.records);
  FUZZ_CHECK_MSG(errors::Is(again.end, errors::EOF_()), again.end.Message());
  return 0;
}
