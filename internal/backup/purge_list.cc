/*
 * Keeps the list of purged players as text, one UUID and time per line, and carries it through
 * encryption and back. Parsing and formatting meet in a map keyed by the canonical UUID text, so
 * entries from a file, the database marks and the caller's players merge without duplicates.
 * WritePurgeList gathers these sources into the file in a backup directory, EncryptPurgeList seals
 * such a file, and DecryptPurgeList merges a sealed one into a local list. Times are cut to whole
 * seconds on the way in and out.
 */
#include "internal/backup/purge_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsutil/fsutil.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/keys/keys.h"
#include "internal/storage/db.h"
#include "platform/io/io.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace io = platform::io;
using platform::Unexpected;

// 65536 bytes, measured before trimming and without the newline; comment lines are held to it too.
constexpr size_t kMaxLine = 64 << 10;
constexpr std::string_view kMarkPrefix = "purged/";

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(errors::FromErrno(errno, "open", path));
  std::string out;
  char buf[16 << 10];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's value is saved first.
      int e = errno;
      ::close(fd);
      return Unexpected(errors::FromErrno(e, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Rounds down, also below zero, where C++ division alone would round towards zero. 1999 gives
// 1000, -1 gives -(1000 / 1000) * 1000 = -1000, and -1000 stays as it is.
int64_t FloorSecondMs(int64_t ms) {
  return ms >= 0 ? ms / 1000 * 1000 : -((-ms + 999) / 1000) * 1000;
}

// Takes the 16 raw bytes, not text. Every key of a PurgeList built here goes through it, so one
// player can't appear under two spellings.
std::string Canonical(std::string_view uuid16) { return jsonvalue::FormatUUID(uuid16); }

}  // namespace

// A bad UUID or an overlong line fails the whole parse, while a missing or unreadable time does
// not: the player stays listed with kZeroTimeMs. When an id is repeated, the last line wins.
Result<PurgeList> ParsePurgeList(std::string_view text) {
  PurgeList list;
  int number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank and comment lines count too, so the number in an error matches the one an editor
    // shows.
    number++;
    if (line.size() > kMaxLine) {
      return Unexpected(
          errors::Newf("purge list line %d: longer than %zu bytes", number, kMaxLine));
    }
    line = platform::text::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    std::string_view id = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    auto uuid = jsonvalue::ParseUUID(id);
    if (!uuid) {
      return Unexpected(errors::Newf("purge list line %d: %s is not a UUID", number,
                                     platform::text::Quote(id).c_str()));
    }
    auto ms = platform::text::ParseRFC3339(platform::text::TrimSpace(rest));
    list[Canonical(*uuid)] = ms ? FloorSecondMs(*ms) : kZeroTimeMs;
  }
  return list;
}

Result<PurgeList> ReadPurgeList(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Unexpected(text.error());
  return ParsePurgeList(*text);
}

Result<PurgeList> ReadPurgeList(varnel::vfs::FS& fs, const std::string& path) {
  auto f = fs.Open(path);
  if (!f) return Unexpected(f.error());
  std::string text;
  char buf[16 << 10];
  while (true) {
    varnel::vfs::IOResult r = (*f)->Read(buf);
    // Appended before the error is looked at, because a read may hand over its last bytes together
    // with EOF.
    text.append(buf, r.n);
    if (r.err) {
      (void)(*f)->Close();
      if (errors::Is(r.err, errors::EOF_())) break;
      return Unexpected(r.err);
    }
    if (r.n == 0) {
      (void)(*f)->Close();
      break;
    }
  }
  return ParsePurgeList(text);
}

std::string FormatPurgeList(const PurgeList& list) {
  std::string s(kPurgeListHeader);
  s += '\n';
  for (const auto& [uuid, ms] : list) {
    s += uuid + " " + platform::text::FormatRFC3339MillisTrimmed(FloorSecondMs(ms)) + "\n";
  }
  return s;
}

// Turns exactly 32 hex digits, without dashes and in either case, into 16 raw bytes. Each pair
// makes one byte: "7f" gives 7 * 16 + 15 = 127.
Result<std::string> ParseHexUUID(std::string_view text) {
  if (text.size() != 32) return Unexpected(errors::New("not a uuid"));
  std::string out;
  for (size_t i = 0; i < 32; i += 2) {
    int v = 0;
    for (char c : text.substr(i, 2)) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return Unexpected(errors::New("not a uuid"));
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

Error WritePurgeList(storage::DB& db, const std::string& dir,
                     const std::vector<std::string>& players, int64_t now_ms) {
  return WritePurgeList(*varnel::vfs::Default(), db, dir, players, now_ms);
}

// Merges in order of trust: the existing file is the base, a mark in the database overwrites its
// time, and players are added at now_ms only if still absent. A list that exists but can't be read
// or parsed stops the call, as writing on would lose its entries. With nothing to list, no file is
// written.
Error WritePurgeList(varnel::vfs::FS& fs, storage::DB& db, const std::string& dir,
                     const std::vector<std::string>& players, int64_t now_ms) {
  const std::string path = dir + "/" + kPurgeListFile;
  PurgeList list;
  if (auto read = ReadPurgeList(fs, path); read) {
    list = std::move(*read);
  } else if (!errors::IsNotExist(read.error())) {
    return read.error();
  }
  const std::string prefix = keys::Meta(kMarkPrefix);
  auto marks = db.Scan(prefix, keys::PrefixEnd(prefix), 0);
  if (!marks) return marks.error();
  for (const storage::KV& kv : *marks) {
    auto uuid = ParseHexUUID(std::string_view(kv.key).substr(prefix.size()));
    // A mark whose key isn't a hex UUID or whose value isn't 8 bytes is skipped and doesn't fail
    // the backup.
    if (!uuid || kv.value.size() != 8) continue;
    uint64_t ms = 0;
    // Big-endian milliseconds: a value ending in 07 d0, zeros before it, is 7 * 256 + 208 = 2000.
    // The bytes are read as unsigned so that those from 0x80 up don't sign-extend over the higher
    // bits.
    for (unsigned char c : kv.value) ms = ms << 8 | c;
    list[Canonical(*uuid)] = FloorSecondMs(static_cast<int64_t>(ms));
  }
  for (const std::string& p : players) list.try_emplace(Canonical(p), FloorSecondMs(now_ms));
  if (list.empty()) return Error();
  return fsutil::WriteFileAtomic(fs, path, FormatPurgeList(list), 0600);
}

// Returns false, and creates nothing, when there is no list to encrypt. Nothing may exist at
// out_path yet. The sealed text is built in memory first, so an encryption error leaves no output
// file.
Result<bool> EncryptPurgeList(const std::string& list_path, const std::string& out_path,
                              const platform::age::X25519Recipient& recipient) {
  auto text = ReadFile(list_path);
  if (!text) {
    if (errors::IsNotExist(text.error())) return false;
    return Unexpected(text.error());
  }
  io::StringWriter sealed;
  auto w = platform::age::EncryptWriter::New(sealed, recipient);
  if (!w) return Unexpected(w.error());
  if (Error err = (*w)->Write(*text); err) return Unexpected(err);
  // Closing writes the end of the encrypted stream; without it the result would not decrypt.
  if (Error err = (*w)->Close(); err) return Unexpected(err);
  // Made afresh: whatever sits at the name, a file or a planted link, is neither written
  // through nor truncated.
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(errors::FromErrno(errno, "open", out_path));
  std::string_view rest = sealed.str();
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Unexpected(errors::FromErrno(e, "write", out_path));
    }
    // write may take fewer bytes than offered, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Unexpected(errors::FromErrno(e, "sync", out_path));
  }
  if (::close(fd) != 0) return Unexpected(errors::FromErrno(errno, "close", out_path));
  return true;
}

// The download is decrypted to its end and parsed before the local file is touched, so a damaged
// one changes nothing. With no local list the decrypted text is stored as it came, comments
// included; otherwise the two are merged and reformatted, and the local time is kept for a player
// in both.
Error DecryptPurgeList(const std::string& encrypted_path, const std::string& plain_path,
                       const platform::age::X25519Identity& identity) {
  auto sealed = ReadFile(encrypted_path);
  if (!sealed) return sealed.error();
  io::StringReader src(*sealed);
  auto r = platform::age::DecryptReader::New(src, identity);
  if (!r) return r.error();
  std::string text;
  char buf[16 << 10];
  while (true) {
    auto n = (*r)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  auto incoming = ParsePurgeList(text);
  if (!incoming) return errors::Wrap(incoming.error(), "the downloaded purge list");
  auto local = ReadPurgeList(plain_path);
  if (!local) {
    if (!errors::IsNotExist(local.error())) return local.error();
    return fsutil::WriteFileAtomic(plain_path, text, 0600);
  }
  // Players erased since the upload are only in the local list; dropping one would bring them
  // back with the next restore.
  for (const auto& [uuid, ms] : *incoming) local->try_emplace(uuid, ms);
  return fsutil::WriteFileAtomic(plain_path, FormatPurgeList(*local), 0600);
}

}  // namespace korvane::backup
