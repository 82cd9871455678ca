#include "internal/backup/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include "platform/tar/tar.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace io = platform::io;
namespace json = boost::json;
using platform::Unexpected;

constexpr std::string_view kManifestName = "MANIFEST.json";
constexpr std::string_view kMemberPrefix = "db/";
constexpr size_t kCopyChunk = 32 << 10;
constexpr size_t kIOBuffer = 1 << 20;
constexpr int64_t kWriteBehind = 8 << 20;
// Extracted files left open until their sync, a bound on the descriptors held.
constexpr size_t kUnsyncedFiles = 32;
// Members at least this large are hashed and written on a thread beside the decompression.
constexpr int64_t kStagedMember = 1 << 20;

Error Damaged(const std::string& rest) {
  return errors::WrapWithMessage(ErrDamaged(), "backup is damaged: " + rest);
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  void Reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  std::string HexDigest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return platform::text::Hex(std::string_view(reinterpret_cast<const char*>(d), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<size_t> ReadFd(int fd, std::span<char> buf, const std::string& path) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(errors::FromErrno(errno, "read", path));
  }
}

class FdReader final : public io::Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(std::span<char> buf) override { return ReadFd(fd_, buf, path_); }

 private:
  int fd_;
  std::string path_;
};

Error WriteFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

class FdWriter final : public io::Writer {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error Write(std::string_view data) override { return WriteFd(fd_, data, path_); }

 private:
  int fd_;
  std::string path_;
};

// Writes straight to the file and forces what was written to disk every 8 MiB, so that a large
// backup never piles up unwritten data in the system's cache. Each range is started when it is
// complete and waited for only when the next one is: the disk writes while the next 8 MiB are
// made, and at most 16 MiB are ever unwritten.
class WriteBehind final : public io::Writer {
 public:
  WriteBehind(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error Write(std::string_view data) override {
    if (Error err = WriteFd(fd_, data, path_); err) return err;
    off_ += static_cast<int64_t>(data.size());
    if (off_ - flushed_ < kWriteBehind) return Error();
    // Only the ranges written: the final sync makes the whole file durable.
    if (started_ < flushed_ &&
        ::sync_file_range(fd_, started_, flushed_ - started_,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      return errors::FromErrno(errno, "sync", path_);
    }
    if (::sync_file_range(fd_, flushed_, off_ - flushed_, SYNC_FILE_RANGE_WRITE) != 0) {
      return errors::FromErrno(errno, "sync", path_);
    }
    started_ = flushed_;
    flushed_ = off_;
    return Error();
  }

 private:
  int fd_;
  std::string path_;
  int64_t off_ = 0;
  int64_t flushed_ = 0;  // end of the ranges whose writing was started
  int64_t started_ = 0;  // start of the range still being written
};

class PacedReader final : public io::Reader {
 public:
  PacedReader(io::Reader& r, const PaceFunc& pace) : r_(r), pace_(pace) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pace_) pace_();
    return r_.Read(buf.first(std::min(buf.size(), kCopyChunk)));
  }

 private:
  io::Reader& r_;
  const PaceFunc& pace_;
};

// Ends a long read at the next chunk once its context is done.
class CancelReader final : public io::Reader {
 public:
  CancelReader(io::Reader& r, const platform::sync::Context& ctx) : r_(r), ctx_(ctx) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (Error e = ctx_.Err(); e) return Unexpected(e);
    return r_.Read(buf.first(std::min(buf.size(), kCopyChunk)));
  }

 private:
  io::Reader& r_;
  const platform::sync::Context& ctx_;
};

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Lexical cleaning of a slash-separated path: empty and "." elements dropped, ".." removing
// the element before it, no trailing slash, "." for an empty result.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
    } else {
      out.push_back(e);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) s += '/';
    s += out[k];
  }
  if (s.empty()) return ".";
  return s;
}

// Names that Windows opens as devices whatever directory they are in, also with an extension.
bool ReservedDeviceName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up(base);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" ||
      up == "CONOUT$") {
    return true;
  }
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

// Whether the part of a member name after "db/" may be extracted: a clean relative path that
// stays inside the target on every system (no '\', ':' or NUL, which some systems read as
// separators, drives or ends, and no device names).
bool ValidMemberPath(std::string_view rest) {
  if (rest.empty() || CleanPath(rest) != rest) return false;
  if (rest.starts_with("/") || rest.starts_with("../") || rest == "..") return false;
  if (rest.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = std::min(rest.find('/', i), rest.size());
    if (ReservedDeviceName(rest.substr(i, j - i))) return false;
    i = j + 1;
  }
  return true;
}

// Whether path, cleaned, is dir or lies below it.
bool Inside(const std::string& dir, const std::string& path) {
  std::string d = CleanPath(dir), p = CleanPath(path);
  if (p == d) return true;
  if (d == "/") return p.starts_with("/");
  return p.starts_with(d + "/");
}

// Creates the directories between target and the member's file, mode 0700.
Error MakeParents(const std::string& target, std::string_view rest) {
  size_t slash = rest.find('/');
  while (slash != std::string_view::npos) {
    std::string dir = JoinPath(target, rest.substr(0, slash));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::FromErrno(errno, "mkdir", dir);
    }
    slash = rest.find('/', slash + 1);
  }
  return Error();
}

std::string Quoted(const std::string& s) { return json::serialize(json::string(s)); }

std::string FormatTime(int64_t unix) {
  return platform::text::FormatRFC3339MillisTrimmed(unix * 1000);
}

// JSON decoding with the looseness of the format's readers: names in any case, null for zero.
bool KeyIs(std::string_view key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

Error TypeError(std::string_view field, const char* want) {
  return errors::Newf("cannot decode %.*s: want %s", static_cast<int>(field.size()), field.data(),
                      want);
}

Error GetInt(const json::value& v, std::string_view field, int64_t& out) {
  if (v.is_int64()) {
    out = v.as_int64();
  } else if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.as_uint64());
  } else if (!v.is_null()) {
    return TypeError(field, "an integer");
  }
  return Error();
}

Error GetUint(const json::value& v, std::string_view field, uint64_t& out) {
  if (v.is_uint64()) {
    out = v.as_uint64();
  } else if (v.is_int64() && v.as_int64() >= 0) {
    out = static_cast<uint64_t>(v.as_int64());
  } else if (!v.is_null()) {
    return TypeError(field, "an unsigned integer");
  }
  return Error();
}

Error GetString(const json::value& v, std::string_view field, std::string& out) {
  if (v.is_string()) {
    out = std::string(v.as_string());
  } else if (!v.is_null()) {
    return TypeError(field, "a string");
  }
  return Error();
}

Error DecodeFileSum(const json::value& v, FileSum& out) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError("files", "objects");
  for (const auto& kv : v.as_object()) {
    Error err;
    if (KeyIs(kv.key(), "name")) {
      err = GetString(kv.value(), "name", out.name);
    } else if (KeyIs(kv.key(), "size")) {
      err = GetInt(kv.value(), "size", out.size);
    } else if (KeyIs(kv.key(), "sha256")) {
      err = GetString(kv.value(), "sha256", out.sha256);
    }
    if (err) return err;
  }
  return Error();
}

}  // namespace

const Error& ErrDamaged() {
  static const Error e = errors::New("backup is damaged");
  return e;
}

std::string ManifestJSON(const Manifest& m) {
  std::string s = "{\n";
  s += "  \"format\": " + std::to_string(m.format) + ",\n";
  s += "  \"created_at\": " + Quoted(FormatTime(m.created_at)) + ",\n";
  s += "  \"server_version\": " + Quoted(m.server_version) + ",\n";
  s += "  \"instance_id\": " + Quoted(m.instance_id) + ",\n";
  s += "  \"records\": " + std::to_string(m.records) + ",\n";
  if (m.files.empty()) {
    s += "  \"files\": null\n";
  } else {
    s += "  \"files\": [\n";
    for (size_t i = 0; i < m.files.size(); i++) {
      const FileSum& f = m.files[i];
      s += "    {\n";
      s += "      \"name\": " + Quoted(f.name) + ",\n";
      s += "      \"size\": " + std::to_string(f.size) + ",\n";
      s += "      \"sha256\": " + Quoted(f.sha256) + "\n";
      s += i + 1 < m.files.size() ? "    },\n" : "    }\n";
    }
    s += "  ]\n";
  }
  s += "}";
  return s;
}

Result<Manifest> ParseManifest(std::string_view text) {
  json::parser p;
  boost::system::error_code ec;
  // Takes the first complete value; what follows it is not looked at.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return Unexpected(errors::New(ec.message()));
  json::value v = p.release();
  Manifest m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Unexpected(errors::New("cannot decode the manifest: want an object"));
  for (const auto& kv : v.as_object()) {
    const json::value& val = kv.value();
    Error err;
    if (KeyIs(kv.key(), "format")) {
      err = GetInt(val, "format", m.format);
    } else if (KeyIs(kv.key(), "created_at")) {
      if (val.is_string()) {
        auto ms = platform::text::ParseRFC3339(val.as_string());
        if (!ms) return Unexpected(errors::Wrap(ms.error(), "created_at"));
        m.created_at = *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
      } else if (!val.is_null()) {
        err = TypeError("created_at", "a time");
      }
    } else if (KeyIs(kv.key(), "server_version")) {
      err = GetString(val, "server_version", m.server_version);
    } else if (KeyIs(kv.key(), "instance_id")) {
      err = GetString(val, "instance_id", m.instance_id);
    } else if (KeyIs(kv.key(), "records")) {
      err = GetUint(val, "records", m.records);
    } else if (KeyIs(kv.key(), "files")) {
      m.files.clear();
      if (val.is_array()) {
        for (const json::value& f : val.as_array()) {
          FileSum sum;
          if (Error ferr = DecodeFileSum(f, sum); ferr) return Unexpected(ferr);
          m.files.push_back(std::move(sum));
        }
      } else if (!val.is_null()) {
        err = TypeError("files", "a list");
      }
    }
    if (err) return Unexpected(err);
  }
  return m;
}

std::string Name(int64_t created_at, bool encrypted) {
  time_t t = static_cast<time_t>(created_at);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return "korvane-" + std::string(buf) + ".tar.zst" + (encrypted ? ".age" : "");
}

std::optional<int64_t> ParseName(std::string_view name) {
  if (!name.starts_with("korvane-")) return std::nullopt;
  name.remove_prefix(8);
  if (name.ends_with(".age")) name.remove_suffix(4);
  if (!name.ends_with(".tar.zst")) return std::nullopt;
  name.remove_suffix(8);
  if (name.size() != 16 || name[8] != 'T' || name[15] != 'Z') return std::nullopt;
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (name[i] < '0' || name[i] > '9') return -1;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  if (tm.tm_year < -1900 || tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_hour < 0 || tm.tm_hour > 23 ||
      tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  struct tm want = tm;
  time_t t = timegm(&tm);
  // timegm carries an impossible day into the next month: such a name is no time.
  if (tm.tm_mday != want.tm_mday || tm.tm_mon != want.tm_mon) return std::nullopt;
  return static_cast<int64_t>(t);
}

// Writing

namespace {

struct ArchiveWriter {
  platform::tar::Writer& tar;
  Manifest& m;
  const PaceFunc& pace;
  std::unique_ptr<char[]> buf{new char[kCopyChunk]};

  void Pace() const {
    if (pace) pace();
  }

  Error AddFile(const std::string& path, const std::string& member) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
      if (errno == ELOOP) return errors::Newf("backup: unexpected file %s", path.c_str());
      return errors::FromErrno(errno, "open", path);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errors::FromErrno(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return errors::Newf("backup: unexpected file %s", path.c_str());
    const int64_t size = st.st_size;
    if (Error err = tar.WriteHeader(member, size, st.st_mtim.tv_sec, 0600); err) return err;
    Sha256 sha;
    int64_t copied = 0;
    while (true) {
      Pace();
      auto n = ReadFd(fd.get(), std::span<char>(buf.get(), kCopyChunk), path);
      if (!n) return n.error();
      if (*n == 0) break;
      std::string_view piece(buf.get(), *n);
      if (Error err = tar.Write(piece); err) return errors::Wrapf(err, "backup: %s", path.c_str());
      sha.Update(piece);
      copied += static_cast<int64_t>(*n);
    }
    if (copied < size) return errors::Newf("backup: %s changed while it was copied", path.c_str());
    m.files.push_back(FileSum{member, copied, sha.HexDigest()});
    return Error();
  }

  // One entry of the walk; rel is its path below the root ("" for the root).
  Error Walk(const std::string& path, const std::string& rel) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errors::FromErrno(errno, "lstat", path);
    Pace();
    if (S_ISREG(st.st_mode) && !rel.empty()) return AddFile(path, std::string(kMemberPrefix) + rel);
    if (!S_ISDIR(st.st_mode)) return errors::Newf("backup: unexpected file %s", path.c_str());
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return errors::FromErrno(errno, "open", path);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) return errors::FromErrno(read_errno, "readdir", path);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (Error err = Walk(JoinPath(path, n), rel.empty() ? n : rel + "/" + n); err) return err;
    }
    return Error();
  }
};

}  // namespace

Error WriteArchive(io::Writer& w, const std::string& dir, Manifest& m, const PaceFunc& pace) {
  auto tar = platform::tar::Writer::New(w);
  if (!tar) return tar.error();
  ArchiveWriter aw{**tar, m, pace};
  if (Error err = aw.Walk(dir, ""); err) return err;
  std::string text = ManifestJSON(m);
  if (Error err = (*tar)->WriteHeader(std::string(kManifestName), static_cast<int64_t>(text.size()),
                                      m.created_at, 0600);
      err) {
    return err;
  }
  if (Error err = (*tar)->Write(text); err) return err;
  return (*tar)->Close();
}

// Reading

namespace {

// Hashes the current member's bytes and passes them on to its file, when it is extracted. One
// sink serves every member, so that the stages writing to it live as long as the read: it owns
// the member's file, which is thus never closed while a stage may still write to it.
class MemberSink final : public io::Writer {
 public:
  // The next member's bytes go to fd (none when fd < 0), which the sink owns until Finish.
  void Start(int fd, std::string path) {
    fd_ = fd;
    path_ = std::move(path);
    sha_.Reset();
  }
  // From now on the file's writes go through files, on its own thread beside the hashing.
  void WriteThrough(WriteStage* files) { files_ = files; }
  Error Write(std::string_view data) override {
    sha_.Update(data);
    if (fd_ < 0) return Error();
    return files_ != nullptr ? files_->Write(data) : file_.Write(data);
  }
  // The member's digest once its file holds every byte; the file, no longer the sink's, is
  // the caller's to close.
  Result<std::pair<std::string, int>> Finish() {
    if (files_ != nullptr && fd_ >= 0) {
      if (Error err = files_->Flush(); err) return Unexpected(err);
    }
    return std::pair<std::string, int>(sha_.HexDigest(), std::exchange(fd_, -1));
  }
  // What writes the current member's file.
  io::Writer& File() { return file_; }
  ~MemberSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  class FileWriter final : public io::Writer {
   public:
    explicit FileWriter(MemberSink& s) : s_(s) {}
    Error Write(std::string_view data) override { return WriteFd(s_.fd_, data, s_.path_); }

   private:
    MemberSink& s_;
  };

  int fd_ = -1;
  std::string path_;
  Sha256 sha_;
  FileWriter file_{*this};
  WriteStage* files_ = nullptr;
};

}  // namespace

PendingSyncs::~PendingSyncs() {
  for (File& f : files_) ::close(f.fd);
}

void PendingSyncs::Add(int fd, std::string path) { files_.push_back({fd, std::move(path)}); }

Error PendingSyncs::SyncOldest() {
  File f = std::move(files_.front());
  files_.pop_front();
  Fd fd(f.fd);
  if (::fsync(fd.get()) != 0) return errors::FromErrno(errno, "fsync", f.path);
  if (::close(fd.Release()) != 0) return errors::FromErrno(errno, "close", f.path);
  return Error();
}

Error PendingSyncs::SyncAll() {
  while (!files_.empty()) {
    if (Error err = SyncOldest(); err) return err;
  }
  return Error();
}

Result<Manifest> ReadArchive(io::Reader& r, const std::string& target, ExtractSync sync,
                             PendingSyncs* later) {
  auto tar = platform::tar::Reader::New(r);
  if (!tar) return Unexpected(Damaged(tar.error().Message()));
  struct Seen {
    int64_t size;
    std::string sha256;
  };
  std::map<std::string, Seen> table;
  std::optional<Manifest> manifest;
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  PendingSyncs own;
  PendingSyncs& unsynced = sync == ExtractSync::kLater && later != nullptr ? *later : own;
  // Declared after the sink and the pending files: on every way out the stages stop first,
  // the hashing one before the one writing files that it feeds.
  MemberSink sink;
  std::optional<WriteStage> files;
  std::optional<WriteStage> stage;
  while (true) {
    auto next = (*tar)->Next();
    if (!next) return Unexpected(Damaged(next.error().Message()));
    if (!*next) {
      // The tar end is not the stream's end: only reading to it proves the compression's and
      // the encryption's own checks (a missing final chunk, a frame cut short).
      while (true) {
        auto n = r.Read(std::span<char>(buf.get(), kCopyChunk));
        if (!n) return Unexpected(Damaged(n.error().Message()));
        if (*n == 0) break;
      }
      break;
    }
    const platform::tar::Header& h = **next;
    if (manifest) return Unexpected(Damaged("data after the manifest"));
    if (h.type != platform::tar::Type::kRegular) {
      return Unexpected(Damaged("unexpected entry " + platform::text::Quote(h.name)));
    }
    if (h.name == kManifestName) {
      if (h.size > kMaxManifestSize) return Unexpected(Damaged("manifest too large"));
      std::string text(static_cast<size_t>(h.size), '\0');
      auto n = io::ReadFull(**tar, text);
      if (!n) return Unexpected(Damaged(n.error().Message()));
      text.resize(*n);
      auto m = ParseManifest(text);
      if (!m) return Unexpected(Damaged("manifest: " + m.error().Message()));
      manifest = std::move(*m);
      continue;
    }
    std::string_view rest = h.name;
    if (!rest.starts_with(kMemberPrefix) || !ValidMemberPath(rest.substr(kMemberPrefix.size()))) {
      return Unexpected(Damaged("unexpected file name " + platform::text::Quote(h.name)));
    }
    rest.remove_prefix(kMemberPrefix.size());
    if (table.contains(h.name)) return Unexpected(Damaged(h.name + " appears twice"));

    int out = -1;
    std::string path;
    if (!target.empty()) {
      path = JoinPath(target, rest);
      if (!Inside(target, path)) {
        return Unexpected(Damaged("unexpected file name " + platform::text::Quote(h.name)));
      }
      if (Error err = MakeParents(target, rest); err) return Unexpected(err);
      out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0) return Unexpected(errors::FromErrno(errno, "open", path));
    }
    sink.Start(out, path);
    int64_t copied = 0;
    if (h.size >= kStagedMember) {
      // A large member is hashed on the stage's thread and written on another while the next
      // bytes are decompressed here, straight into the stage's buffers.
      if (!stage) {
        if (!target.empty()) {
          files.emplace(sink.File());
          sink.WriteThrough(&*files);
        }
        stage.emplace(sink);
      }
      while (true) {
        auto n = (*tar)->Read(stage->Space());
        if (!n) return Unexpected(Damaged(h.name + ": " + n.error().Message()));
        if (*n == 0) break;
        copied += static_cast<int64_t>(*n);
        // A failure of the disk written to is not damage of the backup: it says so as itself.
        if (Error err = stage->Commit(*n); err) return Unexpected(err);
      }
      if (Error err = stage->Flush(); err) return Unexpected(err);
    } else {
      while (true) {
        auto n = (*tar)->Read(std::span<char>(buf.get(), kCopyChunk));
        if (!n) return Unexpected(Damaged(h.name + ": " + n.error().Message()));
        if (*n == 0) break;
        copied += static_cast<int64_t>(*n);
        if (Error err = sink.Write(std::string_view(buf.get(), *n)); err) return Unexpected(err);
      }
    }
    auto finished = sink.Finish();
    if (!finished) return Unexpected(finished.error());
    auto [digest, fd] = std::move(*finished);
    if (fd >= 0 && sync == ExtractSync::kNever) {
      if (::close(fd) != 0) return Unexpected(errors::FromErrno(errno, "close", path));
    } else if (fd >= 0) {
      // The disk starts on this file now; the sync that waits for it comes later, so that
      // the next members are read meanwhile.
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      unsynced.Add(fd, path);
      if (unsynced.size() > kUnsyncedFiles) {
        if (Error err = unsynced.SyncOldest(); err) return Unexpected(err);
      }
    }
    table.emplace(h.name, Seen{copied, std::move(digest)});
  }
  if (Error err = own.SyncAll(); err) return Unexpected(err);

  if (!manifest) return Unexpected(Damaged("no manifest (the backup is incomplete)"));
  if (manifest->format > kArchiveFormat) {
    return Unexpected(errors::Newf(
        "backup format %lld is newer than this Korvane supports (%lld); use a newer version",
        static_cast<long long>(manifest->format), static_cast<long long>(kArchiveFormat)));
  }
  if (table.size() != manifest->files.size()) {
    return Unexpected(Damaged(
        errors::Format("%zu files, the manifest lists %zu", table.size(), manifest->files.size())));
  }
  std::set<std::string_view> listed;
  for (const FileSum& f : manifest->files) {
    // Listed twice, one name would stand in for a member that nothing checks.
    if (!listed.insert(f.name).second) {
      return Unexpected(Damaged("the manifest lists " + f.name + " twice"));
    }
    auto it = table.find(f.name);
    if (it == table.end() || it->second.size != f.size || it->second.sha256 != f.sha256) {
      return Unexpected(Damaged(f.name + " does not match its checksum"));
    }
  }
  return std::move(*manifest);
}

// Layers and files

Result<std::unique_ptr<PackWriter>> PackWriter::New(
    io::Writer& dst, const platform::age::X25519Recipient* recipient) {
  std::unique_ptr<PackWriter> p(new PackWriter());
  if (recipient != nullptr) {
    auto age = platform::age::EncryptWriter::New(dst, *recipient);
    if (!age) return Unexpected(age.error());
    p->age_ = std::move(*age);
  }
  p->stage_ = std::make_unique<WriteStage>(p->age_ ? static_cast<io::Writer&>(*p->age_) : dst);
  // One compression thread, as the standard tool's own default: the frame is the same kind and
  // size, and the caller reads and hashes the next input meanwhile.
  auto z = platform::zstd::Writer::New(*p->stage_, platform::zstd::kDefaultLevel, 1);
  if (!z) return Unexpected(z.error());
  p->zstd_ = std::move(*z);
  return p;
}

Error PackWriter::Close() {
  Error zerr = zstd_->Close();
  // The stage is drained even after a failure, so that nothing writes to dst any more.
  Error serr = stage_->Close();
  Error aerr = age_ ? age_->Close() : Error();
  if (zerr) {
    (void)static_cast<bool>(serr);
    (void)static_cast<bool>(aerr);
    return zerr;
  }
  if (serr) {
    (void)static_cast<bool>(aerr);
    return serr;
  }
  return aerr;
}

Result<std::unique_ptr<UnpackReader>> UnpackReader::New(
    io::Reader& src, bool encrypted, const platform::age::X25519Identity* identity) {
  std::unique_ptr<UnpackReader> u(new UnpackReader());
  if (encrypted) {
    if (identity == nullptr) {
      return Unexpected(errors::New(
          "this backup is encrypted: give the key file (backups.encryption_key_file or -key)"));
    }
    auto age = platform::age::DecryptReader::New(src, *identity);
    if (!age) {
      return Unexpected(errors::Wrap(age.error(), "cannot decrypt the backup (wrong key?)"));
    }
    u->age_ = std::move(*age);
  }
  u->ahead_ = std::make_unique<ReadAhead>(u->age_ ? static_cast<io::Reader&>(*u->age_) : src);
  auto z = platform::zstd::Reader::New(*u->ahead_);
  if (!z) return Unexpected(Damaged(z.error().Message()));
  u->zstd_ = std::move(*z);
  return u;
}

Result<size_t> UnpackReader::Read(std::span<char> buf) { return zstd_->Read(buf); }

Error Pack(const std::string& checkpoint, const std::string& partial_path, Manifest& m,
           const platform::age::X25519Identity* identity, const PaceFunc& pace) {
  Fd fd(::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errors::FromErrno(errno, "open", partial_path);
  WriteBehind file(fd.get(), partial_path);
  io::BufferedWriter buffered(file, kIOBuffer);
  auto packer = PackWriter::New(buffered, identity != nullptr ? &identity->recipient() : nullptr);
  if (!packer) return packer.error();
  if (Error err = WriteArchive(**packer, checkpoint, m, pace); err) return err;
  if (Error err = (*packer)->Close(); err) return err;
  if (Error err = buffered.Flush(); err) return err;
  if (::fsync(fd.get()) != 0) return errors::FromErrno(errno, "fsync", partial_path);
  if (::close(fd.Release()) != 0) return errors::FromErrno(errno, "close", partial_path);
  return Error();
}

Result<Manifest> CheckFile(const std::string& path, std::string_view name,
                           const platform::age::X25519Identity* identity, const PaceFunc& pace) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Unexpected(errors::FromErrno(errno, "open", path));
  FdReader file(fd.get(), path);
  io::BufferedReader buffered(file, kIOBuffer);
  auto unpack = UnpackReader::New(buffered, name.ends_with(".age"), identity);
  if (!unpack) return Unexpected(unpack.error());
  PacedReader paced(**unpack, pace);
  return ReadArchive(paced, "");
}

Result<Manifest> ExtractFile(const std::string& path, const platform::age::X25519Identity* identity,
                             const std::string& target, const platform::sync::Context& ctx,
                             ExtractSync sync, PendingSyncs* later) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Unexpected(errors::FromErrno(errno, "open", path));
  FdReader file(fd.get(), path);
  io::BufferedReader buffered(file, kIOBuffer);
  auto unpack = UnpackReader::New(buffered, path.ends_with(".age"), identity);
  if (!unpack) return Unexpected(unpack.error());
  CancelReader cancel(**unpack, ctx);
  return ReadArchive(cancel, target, sync, later);
}

}  // namespace korvane::backup
