// Crash points: a power loss before every call made on a MemFS while they are taken, so that a
// test crashes at every step of an operation in one run. Each point holds the disk as the crash
// left it and how many of the test's steps were acknowledged by then: reopened, the disk must
// hold what was acknowledged, and at most the step under way besides.
//
//   CrashPoints points(fs);
//   for (auto& op : ops) {
//     ASSERT_OK(op());
//     points.Acknowledge();
//   }
//   points.Stop();
//   for (const CrashPoints::Point& p : points.Taken()) { ... reopen p.disk, check p.acked ... }
//
// Test-only: production code never links it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::vfs::vfstest {

// Safe for calls on fs from any thread; Acknowledge, Stop and Taken from any thread too.
class CrashPoints {
 public:
  struct Point {
    std::shared_ptr<MemFS> disk;
    size_t acked;  // steps acknowledged before the crash
  };

  // Holds fs's call hook until Stop. The nth crash is seeded n, counting from 0.
  explicit CrashPoints(std::shared_ptr<MemFS> fs);
  ~CrashPoints();
  CrashPoints(const CrashPoints&) = delete;
  CrashPoints& operator=(const CrashPoints&) = delete;

  // One more step is acknowledged: the crashes from now on count it.
  void Acknowledge();
  // No more points; returns once a crash being taken on another thread is done.
  void Stop();
  // The points so far, in the order of their calls.
  std::vector<Point> Taken() const;
  // Their disks alone, for an operation that acknowledges no steps of its own.
  std::vector<std::shared_ptr<MemFS>> Disks() const;

 private:
  // Shared with the file system's hook, which a call on another thread may still be running
  // when the points go.
  struct State {
    std::weak_ptr<MemFS> fs;
    std::mutex mu;
    uint64_t seed = 0;
    size_t acked = 0;
    std::vector<Point> points;
    bool stopped = false;
  };
  std::shared_ptr<MemFS> fs_;
  std::shared_ptr<State> state_;
};

}  // namespace varnel::vfs::vfstest
