// A writable into memory for writer tests: records what was written, whether the object was
// finished or aborted, and can fail its Nth write.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/errors/errors.h"
#include "varnel/objstorage/objstorage.h"

namespace varnel::sstable {

struct MemObject {
  std::string data;
  int writes = 0;
  bool finished = false;
  bool aborted = false;
  int fail_write = -1;  // the 0-based write that fails with "injected write error"
  bool fail_finish = false;
  // Each write first keeps its thread busy this long, like a slow device.
  std::chrono::microseconds write_cost{0};
  // Writes made on a thread other than the one that created the object.
  int writes_elsewhere = 0;
  std::thread::id creator = std::this_thread::get_id();
};

class MemWritable final : public objstorage::Writable {
 public:
  explicit MemWritable(std::shared_ptr<MemObject> o) : o_(std::move(o)) {}
  platform::Error Write(std::string_view p) override {
    if (o_->write_cost.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + o_->write_cost;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    if (std::this_thread::get_id() != o_->creator) o_->writes_elsewhere++;
    if (o_->writes++ == o_->fail_write) return platform::errors::New("injected write error");
    o_->data.append(p);
    return {};
  }
  platform::Error Finish() override {
    if (o_->fail_finish) return platform::errors::New("injected finish error");
    o_->finished = true;
    return {};
  }
  void Abort() override { o_->aborted = true; }

 private:
  std::shared_ptr<MemObject> o_;
};

inline std::pair<std::shared_ptr<MemObject>, std::unique_ptr<objstorage::Writable>>
NewMemWritable() {
  auto o = std::make_shared<MemObject>();
  return {o, std::make_unique<MemWritable>(o)};
}

}  // namespace varnel::sstable
