// The chunked log-record format shared by the MANIFEST and the write-ahead log.
//
// A log is a sequence of 32 KiB blocks; only the last block of a file may be shorter. Each record
// is split into chunks that never cross a block boundary. A chunk is a header and a payload; all
// integers are little-endian:
//
//   bytes 0-3    masked CRC-32C of bytes 6.. of the header plus the payload
//   bytes 4-5    payload length
//   byte  6      chunk type (position in the record and header form, see kChunkTypes)
//   bytes 7-10   log number (recyclable and WAL-sync forms)
//   bytes 11-18  synced offset (WAL-sync form): how far the writer had written and synced the
//                file when the chunk was written
//
// Headers are 7 bytes (legacy), 11 (recyclable) or 19 (WAL-sync). When less room than one header
// of the writer's form is left in a block, the rest of the block is zeros and the next chunk starts
// in the next block. A closed write-ahead log ends with an 11-byte recyclable header whose log
// number is the log's own + 1 (the end-of-log trailer), so that the older chunks of a recycled file
// that follow it are not mistaken for records.
//
// The synced offsets let a reader tell a torn tail (the writer crashed mid-write: the end of the
// log) from corruption of data that had already been synced (a later chunk proves it).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/errors/errors.h"

namespace varnel::record {

using platform::Error;
using platform::Result;

inline constexpr int kBlockSize = 32768;
inline constexpr int kLegacyHeaderSize = 7;
inline constexpr int kRecyclableHeaderSize = 11;
inline constexpr int kWALSyncHeaderSize = 19;

enum class ChunkPosition : uint8_t { kInvalid = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };
enum class HeaderFormat : uint8_t { kInvalid = 0, kLegacy = 1, kRecyclable = 2, kWALSync = 3 };

struct ChunkType {
  ChunkPosition position;
  HeaderFormat format;
  int header_size;
};

inline constexpr int kNumChunkTypes = 13;
// Indexed by the chunk's type byte; a type byte of kNumChunkTypes or more is invalid.
inline constexpr ChunkType kChunkTypes[kNumChunkTypes] = {
    {ChunkPosition::kInvalid, HeaderFormat::kInvalid, 0},
    {ChunkPosition::kFull, HeaderFormat::kLegacy, kLegacyHeaderSize},
    {ChunkPosition::kFirst, HeaderFormat::kLegacy, kLegacyHeaderSize},
    {ChunkPosition::kMiddle, HeaderFormat::kLegacy, kLegacyHeaderSize},
    {ChunkPosition::kLast, HeaderFormat::kLegacy, kLegacyHeaderSize},
    {ChunkPosition::kFull, HeaderFormat::kRecyclable, kRecyclableHeaderSize},
    {ChunkPosition::kFirst, HeaderFormat::kRecyclable, kRecyclableHeaderSize},
    {ChunkPosition::kMiddle, HeaderFormat::kRecyclable, kRecyclableHeaderSize},
    {ChunkPosition::kLast, HeaderFormat::kRecyclable, kRecyclableHeaderSize},
    {ChunkPosition::kFull, HeaderFormat::kWALSync, kWALSyncHeaderSize},
    {ChunkPosition::kFirst, HeaderFormat::kWALSync, kWALSyncHeaderSize},
    {ChunkPosition::kMiddle, HeaderFormat::kWALSync, kWALSyncHeaderSize},
    {ChunkPosition::kLast, HeaderFormat::kWALSync, kWALSyncHeaderSize},
};

// Type bytes by form: full, first, middle, last are base+0..3.
inline constexpr uint8_t kLegacyFullChunk = 1;
inline constexpr uint8_t kRecyclableFullChunk = 5;
inline constexpr uint8_t kWALSyncFullChunk = 9;

// The checksum stored in a chunk header: CRC-32C rotated right by 15 bits plus a constant, so
// that a CRC over bytes that embed CRCs does not degenerate.
uint32_t MaskedCRC(std::span<const uint8_t> data);

// Sentinels (compare with errors::Is or, for IsInvalidRecord, by identity).
const Error& ErrClosedLogWriter();  // "varnel/record: closed LogWriter"
const Error& ErrNoLastRecord();     // "varnel/record: no last record exists"
const Error& ErrZeroedChunk();      // "varnel/record: zeroed chunk"
const Error& ErrInvalidChunk();     // "varnel/record: invalid chunk"
const Error& ErrUnexpectedEOF();    // "varnel/record: unexpected EOF"

// True exactly when err is the zeroed-chunk, invalid-chunk or unexpected-EOF value itself
// (not a wrapping of it).
bool IsInvalidRecord(const Error& err);

// An invalid-chunk error carries a base::DetailText when one flipped bit explains a checksum
// mismatch.

// ---- The byte streams the log types read and write. Optional operations are separate
// interfaces, found with dynamic_cast on the stream.

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of p, or fails.
  virtual Result<size_t> Write(std::span<const uint8_t> p) = 0;
};
class Seeker {
 public:
  virtual ~Seeker() = default;
  // As lseek: whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual Error Flush() = 0;
};
class Syncer {
 public:
  virtual ~Syncer() = default;
  virtual Error Sync() = 0;
};
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};
class Input {
 public:
  virtual ~Input() = default;
  // Reads up to p.size() bytes; 0 (or errors::EOF_()) at the end of the input.
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
};

class Writer;
class Reader;

// The record handed out by Writer::Next. It stops working ("stale writer") once its Writer has
// moved on (Next, Flush or Close).
class SingleWriter {
 public:
  Result<size_t> Write(std::span<const uint8_t> p);
  Result<size_t> Write(std::string_view p) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }

 private:
  friend class Writer;
  SingleWriter(Writer* w, int64_t seq) : w_(w), seq_(seq) {}
  Writer* w_;
  int64_t seq_;
};

// Writes legacy chunks (the MANIFEST and its copies). Not safe for concurrent use. The Writer does
// not own its output and does not close it.
class Writer {
 public:
  explicit Writer(Output* w);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Finishes the record in progress and begins a new one.
  Result<SingleWriter> Next();
  // Writes p as one whole record; returns the position just after it (without the output's
  // starting position).
  Result<int64_t> WriteRecord(std::span<const uint8_t> p);
  Result<int64_t> WriteRecord(std::string_view p) {
    return WriteRecord(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  // Hands everything written so far to the output and flushes it when it can.
  Error Flush();
  // Finishes the record in progress; later operations fail with "closed Writer".
  Error Close();
  int64_t Size() const { return block_number_ * kBlockSize + j_; }
  // Position of the start of the last record begun, including the output's starting position.
  Result<int64_t> LastRecordOffset() const;

 private:
  friend class SingleWriter;
  void FillHeader(bool last);
  void WriteBlock();
  void WritePending();

  Output* w_;
  int64_t seq_ = 0;
  Flusher* f_ = nullptr;
  int i_ = 0;
  int j_ = 0;
  int written_ = 0;
  int64_t base_offset_ = 0;
  int64_t block_number_ = 0;
  int64_t last_record_offset_ = -1;
  bool first_ = false;
  bool pending_ = false;
  Error err_;
  std::unique_ptr<uint8_t[]> buf_;
};

// The record handed out by Reader::Next. Read returns errors::EOF_() at the record's end. It stops
// working ("stale reader") once its Reader has moved on.
class SingleReader {
 public:
  Result<size_t> Read(std::span<uint8_t> p);
  // Appends the rest of the record to out.
  Error ReadAll(std::string* out);

 private:
  friend class Reader;
  SingleReader(Reader* r, int64_t seq) : r_(r), seq_(seq) {}
  Reader* r_;
  int64_t seq_;
};

// Trace sink of the read-ahead for corruption; for tests.
class ReaderTraceLogger {
 public:
  virtual ~ReaderTraceLogger() = default;
  virtual void Logf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// Reads every form of the chunk format. Not safe for concurrent use. The Reader does not own its
// input.
//
// At the end of a log Next returns one of: errors::EOF_() (a clean end between records or at the
// end-of-log trailer); ErrUnexpectedEOF (the log ends inside a record, or a damaged tail that is
// not proven corrupt); ErrInvalidChunk or ErrZeroedChunk (a damaged chunk lies in data that a later
// chunk proves was synced). The first such error stays and is returned by every later Next.
//
// The end-of-log trailer counts only when it is exactly the header the writer writes, so that a
// damaged header never ends a log cleanly; and the proof that damage lies in synced data is looked
// for behind the damage in the same block as well as in the later blocks.
class Reader {
 public:
  // log_num is the low 32 bits of the log's file number; 0 for the MANIFEST.
  Reader(Input* r, uint32_t log_num);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<SingleReader> Next();
  // Where the next chunk header is looked for.
  int64_t Offset() const { return block_num_ < 0 ? 0 : block_num_ * kBlockSize + end_; }

  void SetTraceLoggerForTesting(ReaderTraceLogger* l) { logger_for_testing_ = l; }

 private:
  friend class SingleReader;
  Error NextChunk(bool want_first);
  Error ReadAheadForCorruption();
  // Fills buf_ with the next block; the end of the input before any byte is EOF_().
  Error ReadBlock();
  Error InvalidChunkError(size_t chunk_start);
  // Whether a good WAL-sync chunk of this log found in the current block at or after `from`
  // proves, through its synced offset, that the damaged chunk had been synced. Chunk starts are
  // unknown behind damage, so every position is tried.
  bool RestOfBlockProvesSynced(int from);

  Input* r_;
  uint32_t log_num_;
  int64_t block_num_ = -1;
  int64_t seq_ = 0;
  int begin_ = 0;
  int end_ = 0;
  int n_ = 0;
  bool last_ = false;
  Error err_;
  std::unique_ptr<uint8_t[]> buf_;
  uint64_t invalid_offset_ = UINT64_MAX;
  // Where the header of the damaged chunk starts, and the synced offset that a later chunk must
  // exceed to prove the damage synced. Writers sync whole chunks, so the threshold is the chunk's
  // start, or the start of its payload when the header reads as carrying one (a sync that ended
  // inside the header would not cover the payload).
  uint64_t damaged_chunk_ = UINT64_MAX;
  uint64_t proof_threshold_ = UINT64_MAX;
  ReaderTraceLogger* logger_for_testing_ = nullptr;
};

// Decides when the MANIFEST is rewritten from a full snapshot. The zero value is ready to use.
class RotationHelper {
 public:
  void AddRecord(int64_t size) {
    size_since_last_snapshot_ += size;
    last_record_size_ = size;
  }
  bool ShouldRotate(int64_t next_snapshot_size) const {
    return size_since_last_snapshot_ > last_snapshot_size_ ||
           size_since_last_snapshot_ > next_snapshot_size;
  }
  // The edit that triggered the rotation is counted in the new file.
  void Rotate(int64_t snapshot_size) {
    last_snapshot_size_ = snapshot_size;
    size_since_last_snapshot_ = last_record_size_;
  }
  std::pair<int64_t, int64_t> DebugInfo() const {
    return {last_snapshot_size_, size_since_last_snapshot_};
  }

 private:
  int64_t last_snapshot_size_ = 0;
  int64_t size_since_last_snapshot_ = 0;
  int64_t last_record_size_ = 0;
};

}  // namespace varnel::record
