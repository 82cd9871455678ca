// Work records and runs of bulk imports: their encoders, decoders and the run reader.
#include <algorithm>
#include <cstring>

#include "internal/engine/bulk.h"
#include "internal/keys/keys.h"
#include "platform/minlz/minlz.h"
#include "varnel/vfs/vfs.h"

namespace korvane::engine {

namespace errors = platform::errors;
using platform::Unexpected;

// The static gives all callers one Error object, so errors::Is can recognise damage however the
// text around it is worded.
const Error& ErrDamagedWorkFile() {
  static const Error e = errors::New("engine: a damaged import work file");
  return e;
}

namespace {

// Integers go out high byte first, which the U16At, U32At and U64At readers rely on: 300 becomes
// the bytes 0x01 0x2c.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void PutU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
void PutU64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
uint16_t U16At(const char* p) {
  // Each byte passes through uint8_t because char may be signed; a byte of 0x80 or more would
  // otherwise spread its sign over the higher bits. The caller checks that enough bytes are there.
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
uint32_t U32At(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint64_t U64At(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// The result still matches ErrDamagedWorkFile under errors::Is; the cause survives as message
// text, not as something to match on.
Error Damaged(const Error& cause) {
  return errors::WrapWithMessage(ErrDamagedWorkFile(),
                                 ErrDamagedWorkFile().Message() + ": " + cause.Message());
}

}  // namespace

// The top two bits of the first byte after the record prefix choose one of four parts, so parts
// follow key order: 0x3f gives 0, 0x80 gives 2. A key with nothing after the prefix falls into
// part 0.
int PartOf(std::string_view record_key) {
  if (record_key.size() <= keys::kRecordPrefixLen) return 0;
  return static_cast<uint8_t>(record_key[keys::kRecordPrefixLen]) >> 6;
}

// Overwrites bytes that must already exist: out has to reach at least at + kRunHeader. The layout
// is the one EncodeRun appends, two bytes of key length and four of data length, high byte first.
void PutRunHeader(std::string& out, size_t at, size_t key_len, size_t data_len) {
  char* h = out.data() + at;
  h[0] = static_cast<char>(key_len >> 8);
  h[1] = static_cast<char>(key_len);
  for (int i = 0; i < 4; i++) h[2 + i] = static_cast<char>(data_len >> (24 - 8 * i));
}

// Turns an unpacked memory run into the packed form that RunReader expects from a file. Keys stay
// as they are, each data is compressed on its own, and the order of records is kept. An empty run
// gives an empty string.
Result<std::string> PackRun(std::string_view mem) {
  std::string out;
  std::string block;
  RunReader r(mem, 0);
  for (;;) {
    Result<bool> ok = r.Advance();
    if (!ok) return Unexpected(ok.error());
    if (!*ok) return out;
    block.resize(platform::minlz::MaxEncodedLen(r.data().size()));
    Result<size_t> n = platform::minlz::Encode(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(block.data()), block.size()), r.data(), 1);
    if (!n) return Unexpected(n.error());
    size_t at = out.size();
    out.resize(at + kRunHeader);
    // The header carries the packed length *n, not the length of the original data, since a reader
    // must know how many bytes to take from the file.
    PutRunHeader(out, at, r.key().size(), *n);
    out.append(r.key());
    out.append(block.data(), *n);
  }
}

// Records are written in the order given; nothing here sorts them or looks for duplicate keys.
// Packed output is for files and unpacked output for memory, because RunReader decompresses only
// what it reads from a file.
Result<std::string> EncodeRun(std::span<const RunRecord> records, bool packed) {
  std::string out;
  if (!packed) {
    size_t total = 0;
    for (const RunRecord& r : records) total += kRunHeader + r.key.size() + r.data.size();
    out.reserve(total);
  }
  std::string block;
  for (const RunRecord& r : records) {
    // The header has 16 bits for the key length, so a longer key is refused rather than written
    // with a wrapped length.
    if (r.key.size() > 65535) {
      return Unexpected(errors::Newf("engine: an import key of %zu bytes", r.key.size()));
    }
    std::string_view data = r.data;
    if (packed) {
      block.resize(platform::minlz::MaxEncodedLen(r.data.size()));
      Result<size_t> n = platform::minlz::Encode(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(block.data()), block.size()), r.data, 1);
      if (!n) return Unexpected(n.error());
      // This view into block lasts until the next record reuses the buffer, so it is appended
      // within the same pass.
      data = std::string_view(block.data(), *n);
    }
    PutU16(out, static_cast<uint16_t>(r.key.size()));
    PutU32(out, static_cast<uint32_t>(data.size()));
    out.append(r.key);
    out.append(data);
  }
  return out;
}

// Appends a count byte, then per entry an index byte, eight bytes of value, two of key length and
// the key. Pairs follow without a count and run to the end, so the record's length must be kept
// outside it. One byte counts up to 255 entries.
void EncodeWorkRecord(std::string& out, std::span<const WorkEntry> entries,
                      std::span<const WorkPair> pairs) {
  out.push_back(static_cast<char>(entries.size()));
  for (const WorkEntry& e : entries) {
    out.push_back(static_cast<char>(e.index));
    PutU64(out, e.value);
    PutU16(out, static_cast<uint16_t>(e.key.size()));
    out.append(e.key);
  }
  for (const WorkPair& p : pairs) {
    PutU16(out, static_cast<uint16_t>(p.key.size()));
    PutU32(out, static_cast<uint32_t>(p.value.size()));
    out.append(p.key);
    out.append(p.value);
  }
}

// The decoded keys and values are views into rec, which must outlive them. Both vectors are
// cleared first; after an error they may hold what was decoded before the damage.
Error DecodeWorkRecord(std::string_view rec, size_t indexes, std::vector<WorkEntry>& entries,
                       std::vector<WorkPair>& pairs) {
  entries.clear();
  pairs.clear();
  if (rec.empty()) return ErrDamagedWorkFile();
  const char* p = rec.data();
  size_t left = rec.size();
  size_t n = static_cast<uint8_t>(*p);
  p++;
  left--;
  for (size_t i = 0; i < n; i++) {
    // 11 is the fixed part of an entry: one index byte, eight of value and two of key length.
    if (left < 11) return ErrDamagedWorkFile();
    WorkEntry e;
    e.index = static_cast<uint8_t>(p[0]);
    e.value = U64At(p + 1);
    size_t klen = U16At(p + 9);
    p += 11;
    left -= 11;
    if (e.index >= indexes || klen > left) return ErrDamagedWorkFile();
    e.key = std::string_view(p, klen);
    p += klen;
    left -= klen;
    entries.push_back(e);
  }
  while (left > 0) {
    if (left < kRunHeader) return ErrDamagedWorkFile();
    size_t klen = U16At(p);
    size_t vlen = U32At(p + 2);
    p += kRunHeader;
    left -= kRunHeader;
    // The order matters: klen > left is tested before left - klen, which could otherwise wrap
    // around. An empty key is refused for a pair, though an entry may have one.
    if (klen == 0 || klen > left || vlen > left - klen) return ErrDamagedWorkFile();
    pairs.push_back(WorkPair{std::string_view(p, klen), std::string_view(p + klen, vlen)});
    p += klen + vlen;
    left -= klen + vlen;
  }
  return Error();
}

// ---- RunReader

RunReader::RunReader(std::string_view mem, int seq) : mem_(mem), seq_(seq) {}

// size is the length recorded when the run was written; Advance holds the file to it. The reader
// owns the file and closes it.
RunReader::RunReader(std::unique_ptr<varnel::vfs::File> file, int64_t size, int seq)
    : file_(std::move(file)), size_(size), seq_(seq) {}

RunReader::~RunReader() { Close(); }

// May be called more than once: the pointer is reset, so the destructor's call finds nothing left
// to close.
void RunReader::Close() {
  if (file_ != nullptr) {
    (void)file_->Close();
    file_.reset();
  }
}

// Delivers exactly n bytes or an error, refilling buf_ as it drains. An end before the first byte
// is reported through eof_at_start if the caller passed it; any other early end is UnexpectedEOF.
Error RunReader::ReadFull(char* dst, size_t n, bool* eof_at_start) {
  size_t got = 0;
  while (got < n) {
    if (buf_pos_ == buf_.size()) {
      buf_.resize(kRunBuffer);
      buf_pos_ = 0;
      varnel::vfs::IOResult r = file_->Read(std::span<char>(buf_.data(), buf_.size()));
      buf_.resize(r.n);
      // Bytes that arrive together with an error are used first; the error counts once a read
      // brings nothing.
      if (r.n == 0) {
        if (r.err && !errors::Is(r.err, errors::EOF_())) return r.err;
        if (got == 0 && eof_at_start != nullptr) {
          *eof_at_start = true;
          return Error();
        }
        return errors::UnexpectedEOF();
      }
    }
    size_t take = std::min(n - got, buf_.size() - buf_pos_);
    std::memcpy(dst + got, buf_.data() + buf_pos_, take);
    buf_pos_ += take;
    got += take;
  }
  // Counts bytes handed out, not bytes buffered ahead, so Advance can compare it with the recorded
  // size.
  read_ += static_cast<int64_t>(n);
  return Error();
}

// Returns true with key_ and data_ set, false at the end of the run, or an error. Memory records
// are views into the run itself; file records are decompressed into the reader's own buffers.
Result<bool> RunReader::Advance() {
  if (file_ == nullptr) {
    if (mem_.empty()) return false;
    if (mem_.size() < kRunHeader) return Unexpected(ErrDamagedWorkFile());
    size_t klen = U16At(mem_.data());
    size_t dlen = U32At(mem_.data() + 2);
    if (mem_.size() - kRunHeader < klen + dlen) return Unexpected(ErrDamagedWorkFile());
    key_ = mem_.substr(kRunHeader, klen);
    data_ = mem_.substr(kRunHeader + klen, dlen);
    mem_.remove_prefix(kRunHeader + klen + dlen);
    return true;
  }
  char h[kRunHeader];
  bool eof = false;
  if (Error err = ReadFull(h, kRunHeader, &eof); err) {
    // Only a file that ends too soon becomes damage; other read errors pass through unchanged, so
    // a failing disk is not mistaken for a bad file.
    return Unexpected(errors::Is(err, errors::UnexpectedEOF()) ? Damaged(err) : err);
  }
  if (eof) {
    // A file that ends before or after its recorded length lost or gained records.
    if (read_ != size_) return Unexpected(ErrDamagedWorkFile());
    return false;
  }
  size_t klen = U16At(h);
  size_t dlen = U32At(h + 2);
  // read_ already includes this header. With size_ 100 and read_ 56, lengths adding up to 45 are
  // refused, before any buffer grows to a length the file cannot hold.
  if (static_cast<uint64_t>(read_) + klen + dlen > static_cast<uint64_t>(size_)) {
    return Unexpected(ErrDamagedWorkFile());
  }
  // Two buffer pairs take turns, so the previous record's views stay valid across this call and
  // are overwritten by the next one.
  flip_ ^= 1;
  std::string& kb = key_buf_[flip_];
  std::string& db = data_buf_[flip_];
  kb.resize(klen);
  std::string& packed = packed_;
  packed.resize(dlen);
  for (auto [dst, n] : {std::pair{kb.data(), klen}, std::pair{packed.data(), dlen}}) {
    if (Error err = ReadFull(dst, n, nullptr); err) {
      return Unexpected(errors::Is(err, errors::UnexpectedEOF()) ? Damaged(err) : err);
    }
  }
  Result<size_t> n = platform::minlz::DecodedLen(packed);
  if (!n) return Unexpected(Damaged(n.error()));
  db.resize(*n);
  if (Error err = platform::minlz::Decode(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(db.data()), db.size()), packed);
      err) {
    return Unexpected(Damaged(err));
  }
  key_ = kb;
  data_ = db;
  return true;
}

// ---- ImportWorkers

ImportWorkers::ImportWorkers(size_t threads) : want_(threads) {}

ImportWorkers::~ImportWorkers() {
  {
    platform::sync::MutexLock l(mu_);
    // Set under mu_, so a worker cannot miss it between testing its condition and going to sleep.
    stop_ = true;
  }
  wake_.Broadcast();
  for (std::thread& t : threads_) t.join();
}

// With a null job it picks the oldest queued one; otherwise it claims from the job given. False
// means there was no task to claim, and *i is then unset.
bool ImportWorkers::Claim(Job*& job, size_t* i) {
  platform::sync::MutexLock l(mu_);
  if (job == nullptr) {
    if (jobs_.empty()) return false;
    job = jobs_.front();
  }
  if (job->next == job->n) return false;
  *i = job->next++;
  // A job leaves the queue with its last task claimed: no worker looks at it after that.
  if (job->next == job->n) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
  return true;
}

void ImportWorkers::Finish(Job& job) {
  // Read first: once the last task is counted, the caller may return and its job be gone.
  const size_t n = job.n;
  // The release half publishes the task's writes to the caller waiting in Run. Passing through mu_
  // before the broadcast ensures that the waiter is either asleep already or sees the full count.
  if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 != n) return;
  { platform::sync::MutexLock l(mu_); }
  finished_.Broadcast();
}

void ImportWorkers::Loop() {
  for (;;) {
    {
      platform::sync::MutexLock l(mu_);
      wake_.Wait(mu_, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
    }
    Job* job = nullptr;
    size_t i;
    // The lock was dropped after the wait, so others may have claimed the last task. Once claimed,
    // the task keeps the job alive: Run cannot return before Finish counts it.
    if (!Claim(job, &i)) continue;
    (*job->fn)(i);
    Finish(*job);
  }
}

// Returns after all n tasks have ended. The caller works on its own job too, so it advances even
// when every worker is busy. fn may run on several threads at once.
void ImportWorkers::Run(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || want_ == 0) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  {
    platform::sync::MutexLock l(mu_);
    // Started on first use: most engines never import.
    while (threads_.size() < want_) threads_.emplace_back([this] { Loop(); });
    jobs_.push_back(&job);
  }
  // The caller takes a share, so n - 1 helpers suffice: 3 tasks with 4 workers wake two, 64 tasks
  // with 3 workers wake all.
  if (n - 1 < want_) {
    for (size_t k = 0; k + 1 < n; k++) wake_.Signal();
  } else {
    wake_.Broadcast();
  }
  Job* own = &job;
  for (size_t i; Claim(own, &i);) {
    fn(i);
    Finish(job);
  }
  // job lives on this stack and workers hold pointers to it, so leaving before the last task is
  // counted would leave them dangling.
  platform::sync::MutexLock l(mu_);
  finished_.Wait(mu_, [&] { return job.done.load(std::memory_order_acquire) == n; });
}

}  // namespace korvane::engine
