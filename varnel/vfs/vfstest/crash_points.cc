/*
 * Takes a crashed copy of the disk before each MemFS call, through the file system's hook. The
 * hook, Acknowledge and Stop work on one State under its mutex, so a disk and its acknowledged
 * count belong together.
 */
#include "varnel/vfs/vfstest/crash_points.h"

#include <utility>

namespace varnel::vfs::vfstest {

CrashPoints::CrashPoints(std::shared_ptr<MemFS> fs)
    : fs_(std::move(fs)), state_(std::make_shared<State>()) {
  state_->fs = fs_;
  // The hook holds fs weakly: fs holds the hook.
  fs_->BeforeEachCall([st = state_](Op, const std::string&) {
    std::lock_guard g(st->mu);
    if (st->stopped) return;
    std::shared_ptr<MemFS> fs = st->fs.lock();
    if (fs == nullptr) return;
    st->points.push_back(Point{fs->Crash(st->seed++), st->acked});
  });
}

CrashPoints::~CrashPoints() { Stop(); }

void CrashPoints::Acknowledge() {
  std::lock_guard g(state_->mu);
  state_->acked++;
}

void CrashPoints::Stop() {
  {
    std::lock_guard g(state_->mu);
    // Keeps a second Stop, such as the destructor's, from clearing a hook installed since.
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // Done after releasing mu, which a hook on another thread may be waiting for.
  fs_->BeforeEachCall(nullptr);
}

std::vector<CrashPoints::Point> CrashPoints::Taken() const {
  std::lock_guard g(state_->mu);
  return state_->points;
}

std::vector<std::shared_ptr<MemFS>> CrashPoints::Disks() const {
  std::lock_guard g(state_->mu);
  std::vector<std::shared_ptr<MemFS>> disks;
  disks.reserve(state_->points.size());
  for (const Point& p : state_->points) disks.push_back(p.disk);
  return disks;
}

}  // namespace varnel::vfs::vfstest
