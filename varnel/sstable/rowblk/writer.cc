/*
 * Builds prefix-compressed row blocks in one growing string, buf_. The two add methods copy the
 * key into cur_key_, after swapping the former key into prev_key_, and hand over to Store, which
 * compares the two, writes the entry and notes restart offsets. Finish appends those offsets and
 * returns a view of buf_ without clearing it; the clearing waits for StartBlockIfFinished in the
 * next add or Finish. Restart offsets share a 32-bit word with a flag, so adds are refused once
 * the block outgrows 31 bits of offset.
 */
#include "varnel/sstable/rowblk/writer.h"

#include <cstring>
#include <memory>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::rowblk {

namespace errors = platform::errors;
using base::SharedPrefixLen;
using block::PutUvarint;

const platform::Error& ErrBlockTooBig() {
  // Allocated once and not destroyed, so the reference stays good even during static destruction.
  static const platform::Error* e =
      new platform::Error(errors::New("rowblk: block size exceeds maximum size"));
  return *e;
}

namespace {

// Sizes *s to n bytes; when it must grow, to twice that, so that a run of similar keys
// reallocates rarely.
void SizeKeyBuf(std::string* s, size_t n) {
  if (s->capacity() < n) s->reserve(2 * n);
  s->resize(n);
}

}  // namespace

platform::Error Writer::AddWithOptionalValuePrefix(const base::InternalKey& key, bool is_obsolete,
                                                   std::string_view value, size_t max_shared,
                                                   bool add_value_prefix, uint8_t value_prefix,
                                                   bool set_has_same_prefix) {
  StartBlockIfFinished();
  // The size is tested before the entry is written, so the last accepted entry may carry the block
  // past the limit, while its own offset still fits in 31 bits. Returning ahead of the swap leaves
  // both held keys unchanged.
  if (buf_.size() > kMaxBlockSize) return TooBig();
  cur_key_.swap(prev_key_);
  const size_t n = key.user_key.size();
  SizeKeyBuf(&cur_key_, n + 8);
  if (n > 0) std::memcpy(cur_key_.data(), key.user_key.data(), n);
  uint64_t trailer = key.trailer;
  // In little-endian order the low trailer byte comes right after the user key, so this bit lands
  // there.
  if (is_obsolete) trailer |= 0x40;
  block::StoreLE64(cur_key_.data() + n, trailer);
  return Store(n + 8, value, max_shared, add_value_prefix, value_prefix, set_has_same_prefix);
}

platform::Error Writer::AddRaw(std::string_view key, std::string_view value) {
  StartBlockIfFinished();
  if (buf_.size() > kMaxBlockSize) return TooBig();
  cur_key_.swap(prev_key_);
  SizeKeyBuf(&cur_key_, key.size());
  if (!key.empty()) std::memcpy(cur_key_.data(), key.data(), key.size());
  return Store(key.size(), value, key.size(), false, 0, false);
}

platform::Error Writer::TooBig() const {
  return errors::WithDetail(ErrBlockTooBig(), std::make_shared<base::DetailText>(errors::Format(
                                                  "block is %zu bytes long", buf_.size())));
}

platform::Error Writer::Store(size_t key_len, std::string_view value, size_t max_shared,
                              bool add_value_prefix, uint8_t value_prefix,
                              bool set_has_same_prefix) {
  // One entry without the indication clears the flag for the whole run up to and including the
  // next restart entry, whose word records it. The flag then starts again as true.
  if (!set_has_same_prefix) set_has_same_key_prefix_since_last_restart_ = false;
  size_t shared = 0;
  if (n_entries_ == next_restart_) {
    next_restart_ = n_entries_ + restart_interval;
    uint32_t word = static_cast<uint32_t>(buf_.size());
    if (set_has_same_key_prefix_since_last_restart_) word |= kSetHasSameKeyPrefixRestartMask;
    restarts_.push_back(word);
    set_has_same_key_prefix_since_last_restart_ = true;
  } else {
    shared = SharedPrefixLen(cur_key_, prev_key_, std::min(max_shared, prev_key_.size()));
  }

  const size_t value_len = value.size() + (add_value_prefix ? 1 : 0);
  // 15 bytes cover three varints of at most 5 bytes each. Doubling keeps appends cheap: from
  // capacity 4096 with 9000 needed, cap goes to 8192, then 16384.
  const size_t needed = buf_.size() + (key_len - shared) + value_len + 15;
  if (buf_.capacity() < needed) {
    size_t cap = buf_.capacity() == 0 ? 1024 : 2 * buf_.capacity();
    while (cap < needed) cap *= 2;
    buf_.reserve(cap);
  }
  char hdr[15];
  char* p = PutUvarint(hdr, shared);
  p = PutUvarint(p, key_len - shared);
  p = PutUvarint(p, value_len);
  buf_.append(hdr, p - hdr);
  buf_.append(cur_key_.data() + shared, key_len - shared);
  if (add_value_prefix) buf_.push_back(static_cast<char>(value_prefix));
  const size_t value_off = buf_.size();
  buf_.append(value);
  // Taken after the last append, since growing buf_ could move the bytes. The value prefix byte is
  // left out.
  cur_value_ = std::string_view(buf_.data() + value_off, value.size());
  n_entries_++;
  return {};
}

std::string_view Writer::Finish() {
  // Without this, a second Finish with no add between would append a restart array to the block
  // already finished.
  StartBlockIfFinished();
  if (restarts_.empty()) restarts_.push_back(0);
  const size_t old = buf_.size();
  buf_.resize(old + 4 * restarts_.size() + 4);
  char* p = buf_.data() + old;
  for (uint32_t w : restarts_) {
    block::StoreLE32(p, w);
    p += 4;
  }
  block::StoreLE32(p, static_cast<uint32_t>(restarts_.size()));
  n_entries_ = 0;
  next_restart_ = 0;
  restarts_.clear();
  // The block stays in buf_ until the next add, which starts the next block from offset 0.
  finished_ = true;
  return buf_;
}

void Writer::Reset() {
  restart_interval = 0;
  n_entries_ = 0;
  next_restart_ = 0;
  buf_.clear();
  restarts_.clear();
  cur_key_.clear();
  cur_value_ = {};
  prev_key_.clear();
  set_has_same_key_prefix_since_last_restart_ = false;
  finished_ = false;
}

base::InternalKey Writer::CurKey() const {
  if (cur_key_.size() < 8) return base::kInvalidInternalKey;
  base::InternalKey k = base::DecodeInternalKey(cur_key_);
  k.trailer &= ~uint64_t{0x40};
  return k;
}

std::string_view Writer::CurUserKey() const {
  if (cur_key_.size() < 8) platform::ThrowPanic("corrupt key in blockWriter buffer");
  return std::string_view(cur_key_).substr(0, cur_key_.size() - 8);
}

}  // namespace varnel::sstable::rowblk
