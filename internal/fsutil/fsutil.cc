#include "internal/fsutil/fsutil.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/random/random.h"

namespace korvane::fsutil {
namespace {

namespace errors = platform::errors;
namespace vfs = varnel::vfs;

// A name next to path that no file has yet.
platform::Result<std::string> TempName(vfs::FS& fs, const std::string& path) {
  std::string dir = fs.PathDir(path);
  std::string base = "." + fs.PathBase(path) + ".tmp-";
  for (int attempt = 0; attempt < 16; attempt++) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016" PRIx64, platform::random::Uint64());
    std::string name = fs.PathJoin({dir, base + suffix});
    auto st = fs.Stat(name);
    if (!st.has_value() && errors::IsNotExist(st.error())) return name;
    if (!st.has_value()) return platform::Unexpected(st.error());
  }
  return platform::Unexpected(errors::New("no unused temporary name"));
}

// Walks up from path to the first element that exists; its device holds path.
bool DeviceOf(const std::string& path, dev_t& dev) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return false;
  p = p.lexically_normal();
  while (true) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      dev = st.st_dev;
      return true;
    }
    if (!p.has_relative_path()) return false;
    std::filesystem::path parent = p.parent_path();
    if (parent == p) return false;
    p = parent;
  }
}

// Writes a temporary file and publishes it: by rename (replacing), or by a hard link, which
// fails when the name exists, so no file is ever replaced.
Error WriteAndPublish(vfs::FS& fs, const std::string& path, std::string_view data, uint32_t mode,
                      bool replace) {
  auto tmp_name = TempName(fs, path);
  if (!tmp_name.has_value()) return errors::Wrap(tmp_name.error(), "create temp file");
  auto created = fs.Create(*tmp_name, std::string(vfs::kWriteCategoryUnspecified));
  if (!created.has_value()) return errors::Wrap(created.error(), "create temp file");
  std::unique_ptr<vfs::File> f = std::move(*created);
  bool closed = false;
  auto fail = [&](Error err, const char* context) {
    if (!closed) (void)f->Close();
    (void)fs.Remove(*tmp_name);
    return errors::Wrap(err, context);
  };
  if (vfs::IOResult w = f->Write(data); w.err) return fail(w.err, "write temp file");
  if (&fs == vfs::Default().get() && ::chmod(tmp_name->c_str(), mode) != 0) {
    return fail(errors::FromErrno(errno, "chmod", *tmp_name), "chmod temp file");
  }
  if (Error err = f->Sync(); err) return fail(err, "fsync temp file");
  closed = true;
  if (Error err = f->Close(); err) return fail(err, "close temp file");
  if (replace) {
    if (Error err = fs.Rename(*tmp_name, path); err) return fail(err, "rename into place");
  } else {
    if (Error err = fs.Link(*tmp_name, path); err) return fail(err, "link into place");
    // The file is published under its name already; a failure here leaves only a stray
    // temporary name behind.
    (void)static_cast<bool>(fs.Remove(*tmp_name));
  }
  // Without a sync of the directory the rename itself may not survive a power loss.
  std::string dir = fs.PathDir(path);
  auto d = fs.OpenDir(dir.empty() ? "." : dir);
  if (!d.has_value()) return errors::Wrap(d.error(), "sync directory");
  Error sync_err = (*d)->Sync();
  Error close_err = (*d)->Close();
  if (sync_err) return errors::Wrap(sync_err, "sync directory");
  if (close_err) return errors::Wrap(close_err, "sync directory");
  return Error();
}

}  // namespace

Error WriteFileAtomic(vfs::FS& fs, const std::string& path, std::string_view data, uint32_t mode) {
  return WriteAndPublish(fs, path, data, mode, true);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return WriteFileAtomic(*vfs::Default(), path, data, mode);
}

Error WriteFileAtomicNoReplace(vfs::FS& fs, const std::string& path, std::string_view data,
                               uint32_t mode) {
  return WriteAndPublish(fs, path, data, mode, false);
}

SameDeviceResult SameDevice(const std::string& a, const std::string& b) {
  dev_t da, db;
  if (!DeviceOf(a, da) || !DeviceOf(b, db)) return {};
  return {da == db, true};
}

DiskSpaceResult DiskSpace(const std::string& path) {
  struct statvfs st;
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
          static_cast<uint64_t>(st.f_blocks) * st.f_frsize, true};
}

}  // namespace korvane::fsutil
