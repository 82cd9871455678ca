// Stages of the archive's pipeline on threads of their own, so that reading and hashing, the
// compression, and the encryption with the file's I/O run side by side instead of one after
// the other. Each stage moves bytes in large buffers through a short bounded queue, so memory
// stays a few MiB whatever the archive's size.
//
// Thread-safety: a stage is used by one thread (the caller's); the stage's own thread touches
// only the stream it was given, and only between construction and Close or destruction.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/sync/sync.h"

namespace korvane::backup {

using platform::Error;
using platform::Result;

// A bounded queue of buffers from one producer thread to one consumer thread, with spent
// buffers handed back for reuse.
class Handover {
 public:
  explicit Handover(size_t depth) : depth_(depth) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Blocks while depth buffers wait; false once the exchange was quit.
  bool Put(std::string buf);
  // No buffer follows the ones put so far.
  void End();
  // The next buffer; nullopt after the last one once End was called, or at once after Quit.
  std::optional<std::string> Take();
  // Ends the exchange from either side: Put and Take return at once from then on.
  void Quit();
  // An empty buffer with at least capacity bytes reserved, reused where one was handed back.
  std::string Fresh(size_t capacity);
  void Recycle(std::string buf);
  // Recycles a buffer taken and counts it consumed, for WaitConsumed.
  void Consumed(std::string buf);
  // Blocks until every buffer put so far was consumed; false once the exchange was quit.
  bool WaitConsumed();

 private:
  const size_t depth_;
  platform::sync::Mutex mu_;
  platform::sync::CondVar changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  uint64_t put_ = 0;
  uint64_t consumed_ = 0;
  bool ended_ = false;
  bool quit_ = false;
};

// Writes what it is given to dst on a thread of its own, in buffers of about 1 MiB. A failure
// of dst is returned by the next Write or by Close; nothing is written to dst after it.
// Destroyed unclosed, it drops what dst was not given yet.
class WriteStage final : public platform::io::Writer {
 public:
  explicit WriteStage(platform::io::Writer& dst);
  ~WriteStage() override;
  WriteStage(const WriteStage&) = delete;
  WriteStage& operator=(const WriteStage&) = delete;

  Error Write(std::string_view data) override;
  // Room for the next bytes, never empty: a producer fills a prefix of it in place, without a
  // copy, and then commits the bytes it filled.
  std::span<char> Space();
  Error Commit(size_t n);
  // Hands dst what it was given and waits until dst wrote it; the stage goes on after it.
  [[nodiscard]] Error Flush();
  // Hands dst the rest and waits until it was written; dst is not closed.
  [[nodiscard]] Error Close();

 private:
  void Run();
  Error Failure();
  // Passes the bytes of cur_ on and starts a fresh buffer.
  Error HandOff();

  platform::io::Writer& dst_;
  Handover queue_;
  std::string cur_;  // kept at the buffer's full size; used_ of its bytes are filled
  size_t used_ = 0;
  bool closed_ = false;
  platform::sync::Mutex mu_;
  Error failed_;  // guarded by mu_
  std::jthread thread_;
};

// Reads src ahead on a thread of its own, in buffers of about 1 MiB. Read hands out src's bytes
// in order; src's failure comes after every byte read before it, as src would have given it.
class ReadAhead final : public platform::io::Reader {
 public:
  explicit ReadAhead(platform::io::Reader& src);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  Result<size_t> Read(std::span<char> buf) override;

 private:
  void Run();

  platform::io::Reader& src_;
  Handover queue_;
  std::string cur_;
  size_t pos_ = 0;
  bool done_ = false;
  platform::sync::Mutex mu_;
  Error failed_;  // guarded by mu_; set before the queue ends
  std::jthread thread_;
};

}  // namespace korvane::backup
