// A writable into memory for writer tests: records what was written, whether the object was
// finished or aborted, and can fail its Nth write.
#pragma once

#include <memory>
#include <string>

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
};

class MemWritable final : public objstorage::Writable {
 public:
  explicit MemWritable(std::shared_ptr<MemObject> o) : o_(std::move(o)) {}
  platform::Error Write(std::string_view p) override {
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
