// In-memory streams and hand-made chunks for the tests of this package.
#pragma once

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "varnel/record/endian.h"
#include "varnel/record/record.h"

namespace varnel::record::testing {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// An output that appends to a string; optionally seekable (reports a starting position).
class StringOutput : public Output, public Seeker {
 public:
  explicit StringOutput(int64_t start = 0) : start_(start) {}
  Result<size_t> Write(std::span<const uint8_t> p) override {
    std::lock_guard l(mu_);
    data_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard l(mu_);
    return start_ + static_cast<int64_t>(data_.size()) + offset;
  }
  std::string data() {
    std::lock_guard l(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  int64_t start_;
  std::string data_;
};

// An input over a string, read in pieces of at most `chunk` bytes.
class StringInput : public Input {
 public:
  explicit StringInput(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    size_t n = std::min({p.size(), data_.size() - pos_, chunk_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Appends one chunk in the WAL-sync form (type 9..12) or recyclable form (5..8).
inline void AppendChunk(std::string* out, uint8_t type, uint32_t log_num, uint64_t synced_offset,
                        std::string_view payload) {
  const ChunkType& ct = kChunkTypes[type];
  std::string h(ct.header_size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  p[6] = type;
  if (ct.header_size >= kRecyclableHeaderSize) PutLE32(p + 7, log_num);
  if (ct.header_size >= kWALSyncHeaderSize) PutLE64(p + 11, synced_offset);
  PutLE16(p + 4, static_cast<uint16_t>(payload.size()));
  std::string covered = h.substr(6) + std::string(payload);
  PutLE32(p, MaskedCRC(Bytes(covered)));
  out->append(h);
  out->append(payload);
}

// Reads every record; returns them and the error that ended the log.
inline std::pair<std::vector<std::string>, Error> ReadAllRecords(const std::string& log,
                                                                 uint32_t log_num) {
  StringInput in(log);
  Reader r(&in, log_num);
  std::vector<std::string> out;
  for (;;) {
    auto rec = r.Next();
    if (!rec) return {out, rec.error()};
    std::string s;
    if (Error err = rec->ReadAll(&s); err) return {out, err};
    out.push_back(std::move(s));
  }
}

}  // namespace varnel::record::testing
