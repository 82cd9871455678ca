/*
 * Cuts records into checksummed chunks that stay within one block, and reads them back. Writer
 * gathers a block in buf_: Next opens a record, SingleWriter::Write adds bytes, and a chunk gets
 * its header only once its end is known, when the block fills or the record is finished. Reader
 * loads one block at a time, and Next and SingleReader step through its chunks with NextChunk,
 * sharing begin_, end_ and err_. seq_ ties each SingleWriter or SingleReader to the latest Next,
 * and an error held in err_ sticks. After a damaged chunk the Reader searches further on for proof
 * that those bytes had been synced.
 */
#include "varnel/record/record.h"

#include <unistd.h>

#include <cstring>

#include "platform/crc32c/crc32c.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/internal/bitflip/bitflip.h"
#include "varnel/record/endian.h"

namespace varnel::record {

namespace errors = platform::errors;

namespace {
constexpr uint32_t kMaskDelta = 0xa282ead8u;
// Exact inverse of the mask in MaskedCRC: subtract the delta, then rotate left by 15. The bit flip
// search needs the plain CRC, not the stored form.
uint32_t UnmaskCRC(uint32_t masked) {
  const uint32_t r = masked - kMaskDelta;
  return (r << 15) | (r >> 17);
}
}  // namespace

// Rotates the CRC right by 15 and adds the delta, modulo 2^32. A CRC of 1 becomes 0x20000, then
// 0xa284ead8; UnmaskCRC takes that back to 0x20000 and then 1. Writer and Reader pass the bytes
// from the type byte to the end of the payload, so the checksum and length fields themselves are
// not covered.
uint32_t MaskedCRC(std::span<const uint8_t> data) {
  uint32_t c = platform::crc32c::Value(data.data(), data.size());
  return ((c >> 15) | (c << 17)) + kMaskDelta;
}

// Like the error values below, a function-local static: built on first use, so it is ready even
// during another file's static initialisation, and each call returns the same object.
const Error& ErrClosedLogWriter() {
  static const Error e = errors::New("varnel/record: closed LogWriter");
  return e;
}
// The state of a closed Writer: kept, not reported, so one value serves every writer.
const Error& ErrClosedWriter() {
  static const Error e = errors::New("varnel/record: closed Writer");
  return e;
}
const Error& ErrNoLastRecord() {
  static const Error e = errors::New("varnel/record: no last record exists");
  return e;
}
const Error& ErrZeroedChunk() {
  static const Error e = errors::New("varnel/record: zeroed chunk");
  return e;
}
const Error& ErrInvalidChunk() {
  static const Error e = errors::New("varnel/record: invalid chunk");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = errors::New("varnel/record: unexpected EOF");
  return e;
}

// A plain end of input is not among these, so a loop over records has to test for EOF separately.
bool IsInvalidRecord(const Error& err) {
  return err == ErrZeroedChunk() || err == ErrInvalidChunk() || err == ErrUnexpectedEOF();
}

// ---------------------------------------------------------------------------------------------
// Writer

Writer::Writer(Output* w) : w_(w), buf_(new uint8_t[kBlockSize]()) {
  // Appending to an output that already has contents: record offsets then count from its current
  // position. If the output cannot seek, or the seek fails, base_offset_ keeps its initial value.
  if (auto* s = dynamic_cast<Seeker*>(w)) {
    if (auto pos = s->Seek(0, SEEK_CUR); pos) base_offset_ = *pos;
  }
  f_ = dynamic_cast<Flusher*>(w);
}

// Completes the chunk at [i_, j_), whose header space was reserved earlier. The type follows from
// two facts: whether the record began in this chunk (first_) and whether it ends here (last). The
// legacy types must therefore stay numbered in the order full, first, middle, last.
void Writer::FillHeader(bool last) {
  if (i_ + kLegacyHeaderSize > j_ || j_ > kBlockSize) {
    platform::ThrowPanic("varnel/record: bad writer state");
  }
  uint8_t type;
  if (last) {
    type = first_ ? kLegacyFullChunk : kLegacyFullChunk + 3;
  } else {
    type = first_ ? kLegacyFullChunk + 1 : kLegacyFullChunk + 2;
  }
  buf_[i_ + 6] = type;
  // The type byte has to be stored before this, since the checksum covers it.
  PutLE32(&buf_[i_], MaskedCRC(std::span(&buf_[i_ + 6], j_ - i_ - 6)));
  PutLE16(&buf_[i_ + 4], static_cast<uint16_t>(j_ - i_ - kLegacyHeaderSize));
}

// Writes only what WritePending has not already sent, from written_ to the block's end. The
// positions are reset even when the write fails, so callers must check err_ before going on. j_
// starts past a reserved header, ready for the next chunk.
void Writer::WriteBlock() {
  if (auto r = w_->Write(std::span(&buf_[written_], kBlockSize - written_)); !r) {
    err_ = r.error();
  }
  i_ = 0;
  j_ = kLegacyHeaderSize;
  written_ = 0;
  block_number_++;
}

// Seals the open chunk as the record's last and sends the bytes not yet written, without padding
// the block. The block stays in buf_, and later records continue behind j_.
void Writer::WritePending() {
  if (err_) return;
  if (pending_) {
    FillHeader(true);
    pending_ = false;
  }
  if (auto r = w_->Write(std::span(&buf_[written_], j_ - written_)); !r) err_ = r.error();
  written_ = j_;
}

// Opening a record also ends the one before it: its SingleWriter goes stale and its last chunk
// gets its header here.
Result<SingleWriter> Writer::Next() {
  seq_++;
  if (err_) return platform::Unexpected(err_);
  if (pending_) FillHeader(true);
  i_ = j_;
  j_ = i_ + kLegacyHeaderSize;
  // No room for a header, so the rest of the block becomes zero padding. With 5 bytes left a
  // 7-byte header would end 2 past the block, so those 5 are zeroed. With exactly 7 left the
  // header fits, and the record starts with an empty chunk.
  if (j_ > kBlockSize) {
    std::memset(&buf_[i_], 0, kBlockSize - i_);
    WriteBlock();
    if (err_) return platform::Unexpected(err_);
  }
  // Must come after the possible change of block, so that the offset is that of the record's
  // header and not of the padding.
  last_record_offset_ = block_number_ * kBlockSize + base_offset_ + i_;
  first_ = true;
  pending_ = true;
  return SingleWriter(this, seq_);
}

Result<size_t> SingleWriter::Write(std::span<const uint8_t> p) {
  Writer* w = w_;
  if (w->seq_ != seq_) return platform::Unexpected(errors::New("varnel/record: stale writer"));
  if (w->err_) return platform::Unexpected(w->err_);
  size_t n0 = p.size();
  while (!p.empty()) {
    // A full block is sent only when more bytes are waiting. A record that ends exactly at the
    // block's end thus keeps its chunk open, to be sealed as full or last instead of being
    // followed by an empty one.
    if (w->j_ == kBlockSize) {
      w->FillHeader(false);
      w->WriteBlock();
      if (w->err_) return platform::Unexpected(w->err_);
      // Cleared only after FillHeader has used it: the chunk just sealed may be the first, those
      // after it are not.
      w->first_ = false;
    }
    size_t n = std::min<size_t>(p.size(), kBlockSize - w->j_);
    std::memcpy(&w->buf_[w->j_], p.data(), n);
    w->j_ += static_cast<int>(n);
    p = p.subspan(n);
  }
  return n0;
}

// Returns the offset just past the record, counted from where this Writer started: base_offset_ is
// not added, unlike in LastRecordOffset.
Result<int64_t> Writer::WriteRecord(std::span<const uint8_t> p) {
  if (err_) return platform::Unexpected(err_);
  auto t = Next();
  if (!t) return platform::Unexpected(t.error());
  if (auto r = t->Write(p); !r) return platform::Unexpected(r.error());
  WritePending();
  if (err_) return platform::Unexpected(err_);
  return block_number_ * kBlockSize + j_;
}

// Makes any open SingleWriter stale, because its record is sealed here. An output that is no
// Flusher just receives the bytes; a failed flush sticks like a failed write.
Error Writer::Flush() {
  seq_++;
  WritePending();
  if (err_) return err_;
  if (f_ != nullptr) err_ = f_->Flush();
  return err_;
}

// Writes what is pending but neither flushes nor closes the output. The closed state is kept as
// err_, so later calls fail, a second Close included.
Error Writer::Close() {
  seq_++;
  WritePending();
  if (err_) return err_;
  err_ = ErrClosedWriter();
  return Error();
}

Result<int64_t> Writer::LastRecordOffset() const {
  if (err_) return platform::Unexpected(err_);
  if (last_record_offset_ < 0) return platform::Unexpected(ErrNoLastRecord());
  return last_record_offset_;
}

// ---------------------------------------------------------------------------------------------
// Reader

Reader::Reader(Input* r, uint32_t log_num)
    : r_(r), log_num_(log_num), buf_(new uint8_t[kBlockSize]()) {}

// Repeats short reads until the block is full or the input ends, so a block with n_ below
// kBlockSize is the last one. When it fails or finds nothing, n_, end_ and block_num_ still
// describe the previous block, which the callers' offsets rely on.
Error Reader::ReadBlock() {
  size_t got = 0;
  while (got < static_cast<size_t>(kBlockSize)) {
    auto n = r_->Read(std::span(&buf_[got], kBlockSize - got));
    if (!n) {
      if (errors::Is(n.error(), errors::EOF_())) break;
      return n.error();
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got == 0) return errors::EOF_();
  begin_ = end_ = 0;
  n_ = static_cast<int>(got);
  block_num_++;
  return Error();
}

// Called once NextChunk has set begin_ and end_ for the chunk. If flipping a single bit makes the
// checksum match, the place and both byte values are added as detail: byte 0x41 with bit 3 flipped
// is reported as got 0x41, want 0x49.
Error Reader::InvalidChunkError(size_t chunk_start) {
  invalid_offset_ = block_num_ * kBlockSize + begin_;
  uint8_t* data = &buf_[chunk_start + 6];
  size_t len = end_ - (chunk_start + 6);
  uint32_t want = LE32(&buf_[chunk_start]);
  auto flip = bitflip::CheckSliceForBitFlipCRC32C(std::span(data, len), UnmaskCRC(want));
  if (!flip.found) return ErrInvalidChunk();
  uint8_t got = data[flip.byte_index];
  uint8_t fixed = got ^ static_cast<uint8_t>(1u << flip.bit_index);
  return errors::WithDetail(ErrInvalidChunk(), std::make_shared<base::DetailText>(errors::Format(
                                                   ". bit flip found: block num %lld. wal offset "
                                                   "%llu. byte index %d. got: 0x%x. want: 0x%x.",
                                                   static_cast<long long>(block_num_),
                                                   static_cast<unsigned long long>(invalid_offset_),
                                                   static_cast<int>(flip.byte_index), got, fixed)));
}

// Moves to the next chunk, loading blocks as needed, and leaves its payload in [begin_, end_).
// With want_first it passes over chunks that continue a record, which is how Next skips the rest
// of a record read only in part.
Error Reader::NextChunk(bool want_first) {
  for (;;) {
    // Set anew for each chunk, before any check can fail, so that after an error both describe the
    // chunk that failed.
    damaged_chunk_ = proof_threshold_ = block_num_ * kBlockSize + end_;
    if (end_ + kLegacyHeaderSize > n_) {
      // In the short last block nothing can follow. Ending exactly at n_ between records is a
      // clean end; leftover bytes or an unfinished record are not. In a full block a tail too
      // small for a header is skipped and the next block is read.
      if (n_ < kBlockSize && block_num_ >= 0) {
        if (want_first && end_ == n_) return errors::EOF_();
        invalid_offset_ = block_num_ * kBlockSize + begin_;
        return ErrInvalidChunk();
      }
      if (Error err = ReadBlock(); err) {
        if (err == errors::EOF_() && !want_first) {
          invalid_offset_ = block_num_ * kBlockSize + begin_;
          return ErrUnexpectedEOF();
        }
        return err;
      }
      continue;
    }
    const uint8_t* h = &buf_[end_];
    uint32_t checksum = LE32(h);
    uint16_t length = LE16(h + 4);
    uint8_t type = h[6];
    auto invalid = [&] {
      invalid_offset_ = block_num_ * kBlockSize + begin_;
      return ErrInvalidChunk();
    };
    // Has to precede the lookup in kChunkTypes, which this value indexes.
    if (type >= kNumChunkTypes) return invalid();
    if (checksum == 0 && length == 0 && type == 0) {
      int room = n_ - end_;
      // A zero header counts as padding only near the block's end. With room for the largest
      // header it is a zeroed chunk; with room for a recyclable one the remaining bytes must all
      // be zero; with less room they are skipped unchecked.
      if (room >= kWALSyncHeaderSize) {
        invalid_offset_ = block_num_ * kBlockSize + begin_;
        return ErrZeroedChunk();
      }
      if (room >= kRecyclableHeaderSize) {
        for (int k = end_; k < n_; k++) {
          if (buf_[k] != 0) {
            invalid_offset_ = block_num_ * kBlockSize + begin_;
            return ErrZeroedChunk();
          }
        }
      }
      end_ = n_;  // padding at the end of a block
      continue;
    }
    if (type == 0) return invalid();
    const ChunkType& ct = kChunkTypes[type];
    if (ct.format == HeaderFormat::kRecyclable || ct.format == HeaderFormat::kWALSync) {
      if (end_ + ct.header_size > n_) return invalid();
      uint32_t log_num = LE32(h + 7);
      // A reused file can still hold chunks of an earlier log behind the new ones. Reading log 5,
      // a chunk numbered 4 is invalid, while an empty trailer numbered 6 between records is a
      // clean end.
      if (log_num != log_num_) {
        // The end-of-log trailer, exactly as the writer writes it: a log number alone could be
        // one flipped bit of any header.
        if (want_first && log_num == log_num_ + 1 && type == kRecyclableFullChunk &&
            checksum == 0 && length == 0) {
          return errors::EOF_();
        }
        return invalid();
      }
    }
    size_t chunk_start = end_;
    begin_ = end_ + ct.header_size;
    end_ = begin_ + length;
    // A synced offset must reach into the payload to count as proof. For a chunk at offset 100
    // with a 19-byte header the threshold becomes 119: a synced offset of 119 proves nothing, 120
    // does. An empty chunk keeps its header's offset.
    if (length > 0) proof_threshold_ = block_num_ * kBlockSize + begin_;
    if (end_ > n_) {
      invalid_offset_ = block_num_ * kBlockSize + begin_;
      return ErrInvalidChunk();
    }
    if (MaskedCRC(std::span(&buf_[chunk_start + 6], end_ - (chunk_start + 6))) != checksum) {
      return InvalidChunkError(chunk_start);
    }
    if (!want_first || ct.position == ChunkPosition::kFull ||
        ct.position == ChunkPosition::kFirst) {
      last_ = ct.position == ChunkPosition::kFull || ct.position == ChunkPosition::kLast;
      return Error();
    }
    // A middle or last chunk of a record whose start was skipped.
  }
}

// Arguments are evaluated only when a logger is set, so they must have no side effects.
#define TRACE(...)                                                              \
  do {                                                                          \
    if (logger_for_testing_ != nullptr) logger_for_testing_->Logf(__VA_ARGS__); \
  } while (0)

// The damaged chunk's length may itself be wrong, so the next chunk is sought byte by byte. A
// candidate counts only if its type, log number, bounds and checksum all fit; the checksum comes
// last, as the costliest test.
bool Reader::RestOfBlockProvesSynced(int from) {
  for (int pos = from; pos + kWALSyncHeaderSize <= n_;) {
    const uint8_t* h = &buf_[pos];
    const uint8_t type = h[6];
    const int length = LE16(h + 4);
    if (type < kWALSyncFullChunk || type >= kNumChunkTypes || LE32(h + 7) != log_num_ ||
        pos + kWALSyncHeaderSize + length > n_ ||
        MaskedCRC(std::span(h + 6, kWALSyncHeaderSize - 6 + length)) != LE32(h)) {
      pos++;
      continue;
    }
    const uint64_t synced_offset = LE64(h + 11);
    TRACE("\tBlock %lld: Found WAL sync chunk with syncedOffset=%llu (invalidOffset=%llu)\n",
          static_cast<long long>(block_num_), static_cast<unsigned long long>(synced_offset),
          static_cast<unsigned long long>(invalid_offset_));
    if (synced_offset > proof_threshold_) return true;
    pos += kWALSyncHeaderSize + length;  // a good chunk: its successor starts right behind it
  }
  return false;
}

// Decides what a bad chunk means. If a later chunk records a synced offset beyond the threshold,
// the damaged bytes had been synced and the original error stands; if the input ends without one,
// the damage counts as an unfinished tail. err_ itself is left alone, so later calls on the Reader
// keep failing.
Error Reader::ReadAheadForCorruption() {
  TRACE("Starting read ahead for corruption. Block corrupted %lld.\n",
        static_cast<long long>(block_num_));
  // Behind the damage in the same block first: damage in a block's last synced chunks is proven
  // only by the chunks that follow it there.
  if (block_num_ >= 0 && damaged_chunk_ / kBlockSize == static_cast<uint64_t>(block_num_) &&
      RestOfBlockProvesSynced(static_cast<int>(damaged_chunk_ % kBlockSize) + 1)) {
    TRACE("\tCorruption confirmed: syncedOffset exceeds invalidOffset %llu\n",
          static_cast<unsigned long long>(invalid_offset_));
    return err_;
  }
  for (;;) {
    if (Error err = ReadBlock(); err) {
      if (err == errors::EOF_()) {
        TRACE(
            "\tEnd of input reached; returning unexpected EOF: no synced offset found beyond "
            "invalid offset %llu\n",
            static_cast<unsigned long long>(invalid_offset_));
        return ErrUnexpectedEOF();
      }
      TRACE("\tError reading block %lld: %s", static_cast<long long>(block_num_ + 1),
            err.Message().c_str());
      return err;
    }
    TRACE("Read block %lld with %d bytes\n", static_cast<long long>(block_num_), n_);
    // A new block begins with a chunk, so this walk goes from header to header. The first chunk
    // that does not check out ends the walk, since its length cannot lead to the next one; the
    // search resumes at the following block.
    while (end_ + kLegacyHeaderSize <= n_) {
      const uint8_t* h = &buf_[end_];
      uint32_t checksum = LE32(h);
      uint16_t length = LE16(h + 4);
      uint8_t type = h[6];
      TRACE("\tBlock %lld: Processing chunk at offset %d, checksum=%u, length=%u, encoding=%u\n",
            static_cast<long long>(block_num_), end_, checksum, length, type);
      if (type >= kNumChunkTypes) {
        TRACE(
            "\tInvalid chunk encoding encountered (value: %u); stopping chunk scan in block "
            "%lld\n",
            type, static_cast<long long>(block_num_));
        break;
      }
      if (checksum == 0 && length == 0 && type == 0) {
        TRACE("\tFound invalid chunk marker at block %lld offset %d; aborting this block scan\n",
              static_cast<long long>(block_num_), end_);
        break;
      }
      if (type == 0) {
        TRACE("\tInvalid wire format detected in block %lld at offset %d\n",
              static_cast<long long>(block_num_), end_);
        break;
      }
      const ChunkType& ct = kChunkTypes[type];
      if (ct.format == HeaderFormat::kRecyclable || ct.format == HeaderFormat::kWALSync) {
        if (end_ + ct.header_size > n_) {
          TRACE("\tIncomplete header in block %lld at offset %d; breaking out\n",
                static_cast<long long>(block_num_), end_);
          break;
        }
        uint32_t log_num = LE32(h + 7);
        if (log_num != log_num_) {
          TRACE("\tMismatch log number in block %lld at offset %d (expected %u, got %u)\n",
                static_cast<long long>(block_num_), end_, log_num_, log_num);
          break;
        }
      }
      int chunk_start = end_;
      begin_ = end_ + ct.header_size;
      end_ = begin_ + length;
      if (end_ > n_) {
        TRACE("\tChunk in block %lld spans beyond block boundaries (begin=%d, end=%d, n=%d)\n",
              static_cast<long long>(block_num_), begin_, end_, n_);
        break;
      }
      if (MaskedCRC(std::span(&buf_[chunk_start + 6], end_ - (chunk_start + 6))) != checksum) {
        TRACE("\tChecksum mismatch in block %lld at offset %d; potential corruption\n",
              static_cast<long long>(block_num_), chunk_start);
        break;
      }
      // Other formats carry no synced offset: they are stepped over and prove nothing.
      if (ct.format == HeaderFormat::kWALSync) {
        uint64_t synced_offset = LE64(h + 11);
        TRACE("\tBlock %lld: Found WAL sync chunk with syncedOffset=%llu (invalidOffset=%llu)\n",
              static_cast<long long>(block_num_), static_cast<unsigned long long>(synced_offset),
              static_cast<unsigned long long>(invalid_offset_));
        if (synced_offset > proof_threshold_) {
          TRACE("\tCorruption confirmed: syncedOffset %llu exceeds invalidOffset %llu\n",
                static_cast<unsigned long long>(synced_offset),
                static_cast<unsigned long long>(invalid_offset_));
          return err_;
        }
      }
    }
  }
}

#undef TRACE

Result<SingleReader> Reader::Next() {
  seq_++;
  if (err_) return platform::Unexpected(err_);
  // Drops the unread bytes of the current chunk; without this, offsets reported for a bad chunk
  // would start from the old payload.
  begin_ = end_;
  err_ = NextChunk(true);
  if (err_) {
    if (errors::Is(err_, ErrInvalidChunk()) || errors::Is(err_, ErrZeroedChunk())) {
      return platform::Unexpected(ReadAheadForCorruption());
    }
    return platform::Unexpected(err_);
  }
  return SingleReader(this, seq_);
}

// Copies from one chunk at most, so a short count does not mean the record has ended; only EOF
// does. Empty chunks are passed over.
Result<size_t> SingleReader::Read(std::span<uint8_t> p) {
  Reader* r = r_;
  if (r->seq_ != seq_) return platform::Unexpected(errors::New("varnel/record: stale reader"));
  for (;;) {
    if (r->err_) return platform::Unexpected(r->err_);
    if (r->begin_ < r->end_) {
      size_t n = std::min<size_t>(p.size(), r->end_ - r->begin_);
      std::memcpy(p.data(), &r->buf_[r->begin_], n);
      r->begin_ += static_cast<int>(n);
      return n;
    }
    // The end of a record is not stored in err_, which would stop the Reader from going on to the
    // next record.
    if (r->last_) return platform::Unexpected(errors::EOF_());
    r->err_ = r->NextChunk(false);
    if (errors::Is(r->err_, ErrInvalidChunk()) || errors::Is(r->err_, ErrZeroedChunk())) {
      return platform::Unexpected(r->ReadAheadForCorruption());
    }
  }
}

// Appends what is left of the record, without bytes already taken by Read, and returns no error at
// its end. On failure, out keeps the chunks appended so far.
Error SingleReader::ReadAll(std::string* out) {
  Reader* r = r_;
  if (r->seq_ != seq_) return errors::New("varnel/record: stale reader");
  for (;;) {
    if (r->err_) return r->err_;
    if (r->begin_ < r->end_) {
      out->append(reinterpret_cast<const char*>(&r->buf_[r->begin_]), r->end_ - r->begin_);
      r->begin_ = r->end_;
    }
    if (r->last_) return Error();
    r->err_ = r->NextChunk(false);
    if (errors::Is(r->err_, ErrInvalidChunk()) || errors::Is(r->err_, ErrZeroedChunk())) {
      return r->ReadAheadForCorruption();
    }
  }
}

}  // namespace varnel::record
