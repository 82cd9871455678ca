// A fault walk: a clean run of an operation records the calls it makes on a MemFS, then the
// test runs the operation again once per recorded call, failing just that call.
//
//   std::vector<Step> steps;
//   {
//     StepRecorder rec(fs, {.keep = [](Op op, const std::string& p) { return p.ends_with(".blob");
//     },
//                           .stop = [](const std::string& p) { return p.contains("MANIFEST"); }});
//     RunTheOperation(fs);
//     steps = rec.Steps();
//   }
//   for (size_t i = 0; i < steps.size(); i++) {
//     SCOPED_TRACE(steps[i].Name());
//     ... a fresh fs; fs->Inject(steps[i].Fail(AlternateEIOAndENOSPC(i))); RunTheOperation(fs); ...
//   }
//
// Test-only: production code never links it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::vfs::vfstest {

// One call of an operation: the nth call of its kind on its path.
struct Step {
  Op op;
  std::string path;
  int nth;

  // "write db/000007.blob #2", for a test's trace.
  std::string Name() const;
  // A rule that fails this call, and no other.
  Rule Fail(Effect effect) const { return {.op = op, .effect = effect, .path = path, .nth = nth}; }
};

// The calls that write a file or make something durable (create, write, the syncs,
// preallocate, close, rename): where a fault must fail the operation that made the call.
bool IsWriteStep(Op op);

// EIO for the even steps of a walk, ENOSPC for the odd ones.
inline Effect AlternateEIOAndENOSPC(size_t i) {
  return i % 2 == 0 ? Effect::kEIO : Effect::kENOSPC;
}

// Records the calls made on fs while it lives (it holds fs's call hook). Every call counts
// towards the numbering of the calls of its kind on its path; those that keep selects are the
// walk's steps. From the first call whose path stop selects, nothing more is recorded: past
// that point a failure is not the walk's to make (a failed MANIFEST write stops the store).
class StepRecorder {
 public:
  struct Filter {
    std::function<bool(Op op, const std::string& path)> keep = {};
    std::function<bool(const std::string& path)> stop = {};  // none: never stops
  };
  StepRecorder(std::shared_ptr<MemFS> fs, Filter filter);
  ~StepRecorder();
  StepRecorder(const StepRecorder&) = delete;
  StepRecorder& operator=(const StepRecorder&) = delete;

  // The steps so far, in the order of their calls.
  std::vector<Step> Steps() const;

 private:
  // Shared with the file system's hook: a call on another thread may still be running the hook
  // when the recorder goes, and finds the state detached instead of freed.
  struct State {
    Filter filter;
    std::mutex mu;
    std::map<std::pair<Op, std::string>, int> seen;
    std::vector<Step> steps;
    bool stopped = false;
    bool detached = false;
  };
  std::shared_ptr<MemFS> fs_;
  std::shared_ptr<State> state_;
};

}  // namespace varnel::vfs::vfstest
