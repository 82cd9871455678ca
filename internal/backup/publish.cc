/*
 * Moves finished files and trees to their final names and then makes those names durable. Data is
 * expected to be synced by the caller; what is synced here are directories, since a new name lives
 * in its parent's entries and not in the file. PublishFile links, drops the old name and syncs one
 * directory. PublishDir syncs the staged tree, renames it, then syncs the parents upwards.
 */
#include "internal/backup/publish.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace vfs = varnel::vfs;

// An empty dir, as a bare relative name may yield, means the current directory. The handle is
// closed even after a failed sync, and the sync error wins over the close error.
Error SyncDir(vfs::FS& fs, const std::string& dir) {
  auto d = fs.OpenDir(dir.empty() ? "." : dir);
  if (!d) return errors::Wrapf(d.error(), "sync %s", dir.c_str());
  Error sync = (*d)->Sync();
  Error close = (*d)->Close();
  if (sync) return errors::Wrapf(sync, "sync %s", dir.c_str());
  if (close) return errors::Wrapf(close, "sync %s", dir.c_str());
  return Error();
}

// Children come before their parent, so a directory is synced after everything below it. The first
// error ends the walk.
Error SyncTree(vfs::FS& fs, const std::string& dir) {
  auto names = fs.List(dir);
  if (!names) return names.error();
  for (const std::string& n : *names) {
    if (n == "." || n == "..") continue;
    std::string p = fs.PathJoin({dir, n});
    auto st = fs.Stat(p);
    if (!st) return st.error();
    if (st->IsDir()) {
      if (Error err = SyncTree(fs, p); err) return err;
    }
  }
  return SyncDir(fs, dir);
}

}  // namespace

// A failed removal of partial is ignored: path already names the data, so the publish has
// succeeded.
Error PublishFile(vfs::FS& fs, const std::string& partial, const std::string& path) {
  // A hard link fails when the name exists, even when it appeared a moment ago.
  if (Error err = fs.Link(partial, path); err) return err;
  (void)static_cast<bool>(fs.Remove(partial));
  return SyncDir(fs, fs.PathDir(path));
}

Error PublishDir(vfs::FS& fs, const std::string& staging, const std::string& final_dir,
                 const std::vector<std::string>& made) {
  if (Error err = SyncTree(fs, staging); err) return err;
  if (Error err = fs.Rename(staging, final_dir); err) return err;
  // Innermost first, so each synced entry names a directory whose own entries are on disk.
  std::vector<std::string> dirs{fs.PathDir(final_dir)};
  // made must run outermost first. For final_dir "srv/new/data/db" and made {"srv/new",
  // "srv/new/data"}, dirs becomes "srv/new/data", "srv/new", "srv".
  for (auto d = made.rbegin(); d != made.rend(); ++d) dirs.push_back(fs.PathDir(*d));
  for (const std::string& dir : dirs) {
    if (Error err = SyncDir(fs, dir); err) {
      return errors::Mark(
          errors::Wrapf(err, "%s is in place but not yet durable", final_dir.c_str()),
          ErrNotDurable());
    }
  }
  return Error();
}

const Error& ErrNotDurable() {
  static const Error e = errors::New("not yet durable");
  return e;
}

}  // namespace korvane::backup
