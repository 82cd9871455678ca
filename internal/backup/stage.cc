#include "internal/backup/stage.h"

#include <algorithm>
#include <cstring>

namespace korvane::backup {
namespace {

// Large enough that the hand-over costs nothing beside the work on each buffer, small enough
// that a few of them in flight keep the worker's memory low.
constexpr size_t kStageBuffer = 1 << 20;
constexpr size_t kStageDepth = 4;

}  // namespace

bool Handover::Put(std::string buf) {
  platform::sync::MutexLock l(mu_);
  changed_.Wait(mu_, [&] { return quit_ || queue_.size() < depth_; });
  if (quit_) return false;
  queue_.push_back(std::move(buf));
  put_++;
  changed_.Broadcast();
  return true;
}

void Handover::End() {
  platform::sync::MutexLock l(mu_);
  ended_ = true;
  changed_.Broadcast();
}

std::optional<std::string> Handover::Take() {
  platform::sync::MutexLock l(mu_);
  changed_.Wait(mu_, [&] { return quit_ || ended_ || !queue_.empty(); });
  if (quit_ || queue_.empty()) return std::nullopt;
  std::string buf = std::move(queue_.front());
  queue_.pop_front();
  changed_.Broadcast();
  return buf;
}

void Handover::Quit() {
  platform::sync::MutexLock l(mu_);
  quit_ = true;
  changed_.Broadcast();
}

std::string Handover::Fresh(size_t capacity) {
  std::string buf;
  {
    platform::sync::MutexLock l(mu_);
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  buf.clear();
  buf.reserve(capacity);
  return buf;
}

void Handover::Recycle(std::string buf) {
  platform::sync::MutexLock l(mu_);
  // Never more spares than can be in flight: the rest is freed.
  if (spare_.size() < depth_ + 1) spare_.push_back(std::move(buf));
}

void Handover::Consumed(std::string buf) {
  platform::sync::MutexLock l(mu_);
  if (spare_.size() < depth_ + 1) spare_.push_back(std::move(buf));
  consumed_++;
  changed_.Broadcast();
}

bool Handover::WaitConsumed() {
  platform::sync::MutexLock l(mu_);
  changed_.Wait(mu_, [&] { return quit_ || consumed_ == put_; });
  return !quit_;
}

// Writing

namespace {

// A buffer of the stage's full size whose bytes are not initialised: they are written first.
void FullSize(std::string& buf) {
  buf.resize_and_overwrite(kStageBuffer, [](char*, size_t n) { return n; });
}

}  // namespace

WriteStage::WriteStage(platform::io::Writer& dst) : dst_(dst), queue_(kStageDepth) {
  cur_ = queue_.Fresh(kStageBuffer);
  FullSize(cur_);
  thread_ = std::jthread([this] { Run(); });
}

WriteStage::~WriteStage() {
  queue_.Quit();
  if (thread_.joinable()) thread_.join();
  // Unclosed, the stage was given up on: a failure of dst no longer matters to anyone.
  (void)static_cast<bool>(failed_);
}

void WriteStage::Run() {
  while (auto buf = queue_.Take()) {
    if (Error err = dst_.Write(*buf); err) {
      {
        platform::sync::MutexLock l(mu_);
        failed_ = err;
      }
      queue_.Quit();
      return;
    }
    queue_.Consumed(std::move(*buf));
  }
}

Error WriteStage::Failure() {
  platform::sync::MutexLock l(mu_);
  return failed_;
}

Error WriteStage::HandOff() {
  cur_.resize(used_);
  used_ = 0;
  const bool passed = queue_.Put(std::move(cur_));
  // A fresh buffer even after a failure, so that Space never points into a moved-from one.
  cur_ = queue_.Fresh(kStageBuffer);
  FullSize(cur_);
  return passed ? Error() : Failure();
}

std::span<char> WriteStage::Space() {
  return std::span<char>(cur_.data() + used_, kStageBuffer - used_);
}

Error WriteStage::Commit(size_t n) {
  if (closed_) return platform::errors::New("write after close");
  used_ += std::min(n, kStageBuffer - used_);
  if (used_ < kStageBuffer) return Error();
  return HandOff();
}

Error WriteStage::Write(std::string_view data) {
  if (closed_) return platform::errors::New("write after close");
  while (!data.empty()) {
    std::span<char> room = Space();
    size_t n = std::min(data.size(), room.size());
    std::memcpy(room.data(), data.data(), n);
    data.remove_prefix(n);
    if (Error err = Commit(n); err) return err;
  }
  return Error();
}

Error WriteStage::Flush() {
  if (closed_) return Failure();
  if (used_ > 0) {
    if (Error err = HandOff(); err) return err;
  }
  (void)queue_.WaitConsumed();
  return Failure();
}

Error WriteStage::Close() {
  if (closed_) return Failure();
  closed_ = true;
  if (used_ > 0) {
    cur_.resize(used_);
    used_ = 0;
    (void)queue_.Put(std::move(cur_));
  }
  queue_.End();
  thread_.join();
  return Failure();
}

// Reading

ReadAhead::ReadAhead(platform::io::Reader& src) : src_(src), queue_(kStageDepth) {
  thread_ = std::jthread([this] { Run(); });
}

ReadAhead::~ReadAhead() {
  queue_.Quit();
  if (thread_.joinable()) thread_.join();
  // A failure ahead of where the reader stopped is one it never asked for.
  (void)static_cast<bool>(failed_);
}

void ReadAhead::Run() {
  while (true) {
    std::string buf = queue_.Fresh(kStageBuffer);
    buf.resize_and_overwrite(kStageBuffer, [](char*, size_t n) { return n; });
    size_t len = 0;
    bool end = false;
    while (len < buf.size()) {
      auto n = src_.Read(std::span<char>(buf.data() + len, buf.size() - len));
      if (!n) {
        platform::sync::MutexLock l(mu_);
        failed_ = n.error();
        end = true;
        break;
      }
      if (*n == 0) {
        end = true;
        break;
      }
      len += *n;
    }
    buf.resize(len);
    if (len > 0 && !queue_.Put(std::move(buf))) return;
    if (end) {
      queue_.End();
      return;
    }
  }
}

Result<size_t> ReadAhead::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  while (pos_ == cur_.size()) {
    if (done_) {
      platform::sync::MutexLock l(mu_);
      if (failed_) return platform::Unexpected(failed_);
      return size_t{0};
    }
    queue_.Recycle(std::move(cur_));
    auto next = queue_.Take();
    pos_ = 0;
    if (!next) {
      cur_.clear();
      done_ = true;
      continue;
    }
    cur_ = std::move(*next);
  }
  size_t n = std::min(buf.size(), cur_.size() - pos_);
  std::memcpy(buf.data(), cur_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace korvane::backup
