/*
 * Gives a data directory an identity that survives restarts. LoadOrCreate first makes the
 * directory, then tries to open the identity file, and the result of that open picks the path: a
 * missing file leads to NewID and a write, an existing one to a read and a check. The identity
 * goes back to the caller after it has been written or has passed the check, and every failure
 * returns an error with its context in front.
 */
#include "internal/instance/instance.h"

#include <errno.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/fsutil/fsutil.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace korvane::instance {

namespace errors = platform::errors;
using platform::Error;
using platform::Unexpected;

namespace {

constexpr const char* kFileName = "INSTANCE_ID";

// Walks the path from the front, so "/a/b" is tried as "/", "/a" and "/a/b". Directories that
// already exist keep their mode.
Error MkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    // With ec this does not throw; a failed look counts as "no directory" and leaves mkdir to
    // report the reason.
    if (std::filesystem::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Newf("mkdir %s: %s", built.c_str(), std::strerror(errno));
    }
    // EEXIST is also what mkdir gives for a plain file, so a second look tells a directory made in
    // the meantime from a file in the way.
    if (!std::filesystem::is_directory(built, ec)) {
      return errors::Newf("mkdir %s: not a directory", built.c_str());
    }
  }
  return Error();
}

// True for an empty string, so the caller checks the length as well. The cast is needed because
// isxdigit is undefined for negative char values.
bool IsHex(const std::string& s) {
  for (char ch : s) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

platform::Result<std::string> NewID() {
  std::array<uint8_t, 16> raw;
  if (Error err = platform::random::TryFillSecure(raw); err) {
    return Unexpected(errors::Wrap(err, "generate instance id"));
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : raw) {
    // High half first: the byte 0xa7 becomes "a7", and 16 bytes give 32 digits.
    id += kDigits[b >> 4];
    id += kDigits[b & 15];
  }
  return id;
}

platform::Result<std::string> LoadOrCreate(const std::string& dir) {
  if (Error err = MkdirAll(dir); err) return Unexpected(errors::Wrap(err, "create data dir"));
  std::string path = (std::filesystem::path(dir) / kFileName).string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    // Only a missing file means a first start. Any other failure, such as denied access, must not
    // lead to a new identity.
    if (e != ENOENT) {
      return Unexpected(
          errors::Newf("read instance id: open %s: %s", path.c_str(), std::strerror(e)));
    }
    auto id = NewID();
    if (!id) return id;
    // The write comes before the return, so no caller runs under an identity that failed to reach
    // the file.
    if (Error err = fsutil::WriteFileAtomic(path, *id + "\n", 0600); err) {
      return Unexpected(errors::Wrap(err, "write instance id"));
    }
    return id;
  }
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return Unexpected(errors::Newf("read instance id: read %s failed", path.c_str()));
  std::string text = content.str();
  size_t first = text.find_first_not_of(" \t\r\n\v\f");
  size_t last = text.find_last_not_of(" \t\r\n\v\f");
  // Text of white space alone has no first character to keep and becomes "", which the length
  // check refuses.
  std::string id = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  if (id.size() != 32 || !IsHex(id)) {
    return Unexpected(errors::Newf("%s is corrupt (content %s); refusing to start", path.c_str(),
                                   platform::text::Quote(id).c_str()));
  }
  return id;
}

}  // namespace korvane::instance
