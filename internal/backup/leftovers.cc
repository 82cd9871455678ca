/*
 * Walks one directory, collects the names of entries that are old enough, picked by the caller and
 * not locked, and deletes them after the walk. An entry that fails a step on the way is skipped
 * without an error.
 */
#include "internal/backup/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace korvane::backup {

int RemoveStaleEntries(const std::string& dir, std::chrono::system_clock::time_point now,
                       std::chrono::seconds max_age, const LeftoverPick& pick) {
  const std::string where = dir.empty() ? "." : dir;
  DIR* d = ::opendir(where.c_str());
  if (d == nullptr) return 0;
  // Names are collected first, so that nothing is deleted while readdir is still walking the
  // directory.
  std::vector<std::string> stale;
  const time_t before = std::chrono::system_clock::to_time_t(now - max_age);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime > before || !pick(n, st)) continue;
    // O_NONBLOCK keeps the open from hanging if a FIFO took the name since the stat.
    int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    bool idle = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (idle) stale.emplace_back(n);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& n : stale) {
    std::error_code ec;
    if (std::filesystem::remove_all(std::filesystem::path(where) / n, ec) > 0 && !ec) removed++;
  }
  return removed;
}

}  // namespace korvane::backup
