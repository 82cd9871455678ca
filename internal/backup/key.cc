#include "internal/backup/key.h"

#include <chrono>
#include <memory>

#include "internal/fsutil/fsutil.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace vfs = varnel::vfs;

Error Exists(const std::string& path) {
  return errors::Newf(
      "%s exists already; a key is never overwritten, because backups made with "
      "it need it",
      path.c_str());
}

Result<std::string> ReadAll(vfs::FS& fs, const std::string& path) {
  auto f = fs.Open(path);
  if (!f) return platform::Unexpected(f.error());
  std::string out;
  char buf[4096];
  while (true) {
    vfs::IOResult r = (*f)->Read(buf);
    out.append(buf, r.n);
    if (r.err) {
      if (errors::Is(r.err, errors::EOF_())) break;
      (void)static_cast<bool>((*f)->Close());
      return platform::Unexpected(r.err);
    }
    if (r.n == 0) break;
  }
  if (Error err = (*f)->Close(); err) return platform::Unexpected(err);
  return out;
}

}  // namespace

Result<std::string> GenerateKey(vfs::FS& fs, const std::string& path, int64_t now_unix) {
  // Asked first so that the common mistake is told before a key is made; the publishing link
  // below is what guarantees that nothing is replaced.
  auto st = fs.Stat(path);
  if (st) return platform::Unexpected(Exists(path));
  if (!errors::IsNotExist(st.error())) return platform::Unexpected(st.error());

  auto id = platform::age::X25519Identity::Generate();
  if (!id) return platform::Unexpected(id.error());
  std::string pub = id->recipient().String();
  std::string text = "# Korvane backup key, created " +
                     platform::text::FormatRFC3339MillisTrimmed(now_unix * 1000) + "\n" +
                     "# Without this file, backups made with it cannot be read by anyone.\n"
                     "# Keep a copy somewhere safe, away from this server.\n"
                     "# public key: " +
                     pub + "\n" + id->String() + "\n";
  Error err = fsutil::WriteFileAtomicNoReplace(fs, path, text, 0600);
  std::fill(text.begin(), text.end(), '\0');
  if (err) {
    if (errors::IsExist(err)) return platform::Unexpected(Exists(path));
    return platform::Unexpected(err);
  }
  return pub;
}

Result<std::string> GenerateKey(const std::string& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return GenerateKey(*vfs::Default(), path,
                     std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<platform::age::X25519Identity> LoadKey(vfs::FS& fs, const std::string& path) {
  auto text = ReadAll(fs, path);
  if (!text) return platform::Unexpected(errors::Wrap(text.error(), "backup key"));
  auto ids = platform::age::ParseIdentityFile(*text);
  std::fill(text->begin(), text->end(), '\0');
  if (!ids) return platform::Unexpected(errors::Wrapf(ids.error(), "backup key %s", path.c_str()));
  if (ids->size() != 1) {
    return platform::Unexpected(
        errors::Newf("backup key %s: holds %zu keys, want 1", path.c_str(), ids->size()));
  }
  if (!(*ids)[0].x25519) {
    return platform::Unexpected(errors::Newf("backup key %s: not an X25519 key", path.c_str()));
  }
  return *(*ids)[0].x25519;
}

Result<platform::age::X25519Identity> LoadKey(const std::string& path) {
  return LoadKey(*vfs::Default(), path);
}

}  // namespace korvane::backup
