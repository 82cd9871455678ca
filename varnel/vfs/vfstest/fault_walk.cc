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
    : fs_(std::move(fs)), filter_(std::move(filter)) {
  fs_->BeforeEachCall([this](Op op, const std::string& path) {
    std::lock_guard g(mu_);
    if (stopped_ || (filter_.stop && filter_.stop(path))) {
      stopped_ = true;
      return;
    }
    const int n = ++seen_[{op, path}];
    if (filter_.keep(op, path)) steps_.push_back({op, path, n});
  });
}

StepRecorder::~StepRecorder() { fs_->BeforeEachCall(nullptr); }

std::vector<Step> StepRecorder::Steps() const {
  std::lock_guard g(mu_);
  return steps_;
}

}  // namespace varnel::vfs::vfstest
