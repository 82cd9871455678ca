// Merge operators: combine the MERGE operands of one key into a value. The options file of a
// store records the merger's Name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace varnel::base {

// Accumulates the operands of one key. The merged value returned by Finish stays valid until
// the merger is destroyed (destruction releases what the merger holds).
class ValueMerger {
 public:
  virtual ~ValueMerger() = default;
  // includes_base: the oldest operand merged is the key's base value.
  virtual platform::Result<std::string_view> Finish(bool includes_base) = 0;
  virtual platform::Error MergeNewer(std::string_view value) = 0;
  virtual platform::Error MergeOlder(std::string_view value) = 0;
};

// A merger that may turn the merge result into a deletion.
class DeletableValueMerger : public ValueMerger {
 public:
  struct Result {
    std::string_view value;
    bool del = false;  // the key is deleted instead
  };
  virtual platform::Result<Result> DeletableFinish(bool includes_base) = 0;
};

struct Merger {
  // Starts a merge of key with its first (newest) operand value.
  std::function<platform::Result<std::unique_ptr<ValueMerger>>(std::string_view key,
                                                               std::string_view value)>
      Merge;
  std::string Name;
};

// The default merger's state: the concatenation of the operands, oldest first.
class AppendValueMerger final : public ValueMerger {
 public:
  explicit AppendValueMerger(std::string_view value) : buf_(value) {}
  platform::Result<std::string_view> Finish(bool) override { return std::string_view(buf_); }
  platform::Error MergeNewer(std::string_view value) override {
    buf_.append(value);
    return {};
  }
  platform::Error MergeOlder(std::string_view value) override {
    std::string b;
    b.reserve(value.size() + buf_.size());
    b.append(value).append(buf_);
    buf_ = std::move(b);
    return {};
  }

 private:
  std::string buf_;
};

// Concatenation, named "varnel.concatenate".
const Merger* DefaultMerger();

}  // namespace varnel::base
