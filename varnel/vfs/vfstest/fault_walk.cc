/*
 * Numbers the calls that reach a MemFS through its call hook and keeps those a filter selects, so
 * a test can later fail each one by its number. The hook and the recorder share one mutex-guarded
 * state, which outlives whichever of them goes first.
 */
#include "varnel/vfs/vfstest/fault_walk.h"

namespace varnel::vfs::vfstest {

std::string Step::Name() const {
  return std::string(OpName(op)) + " " + path + " #" + std::to_string(nth);
}

bool IsWriteStep(Op op) {
  switch (op) {
    case Op::kCreate:
    case Op::kWrite:
    case Op::kSync:
    case Op::kSyncData:
    case Op::kSyncTo:
    case Op::kPreallocate:
    case Op::kDirSync:
    case Op::kClose:
    case Op::kRename:
      return true;
    default:
      return false;
  }
}

StepRecorder::StepRecorder(std::shared_ptr<MemFS> fs, Filter filter)
    : fs_(std::move(fs)), state_(std::make_shared<State>()) {
  state_->filter = std::move(filter);
  fs_->BeforeEachCall([st = state_](Op op, const std::string& path) {
    std::lock_guard g(st->mu);
    if (st->detached) return;
    if (st->stopped || (st->filter.stop && st->filter.stop(path))) {
      st->stopped = true;
      return;
    }
    const int n = ++st->seen[{op, path}];
    if (st->filter.keep(op, path)) st->steps.push_back({op, path, n});
  });
}

StepRecorder::~StepRecorder() {
  // This stops later calls only; one that has already copied the hook still runs it, and is turned
  // away by the flag set below.
  fs_->BeforeEachCall(nullptr);
  // Waits for a hook call in progress: the filter may refer to what its caller is about to free.
  std::lock_guard g(state_->mu);
  state_->detached = true;
}

std::vector<Step> StepRecorder::Steps() const {
  std::lock_guard g(state_->mu);
  return state_->steps;
}

}  // namespace varnel::vfs::vfstest
