// Tests only: the real program started as an operator starts it, in a directory of its own,
// with its standard output and error collected for the test to wait on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::cmd::progtest {

namespace fs = std::filesystem;

inline std::string Program() {
  const char* dir = std::getenv("KORVANE_BINARY_DIR");
  return (fs::path(dir != nullptr ? dir : KORVANE_DEFAULT_BINARY_DIR) / "cmd/korvane/korvane")
      .string();
}

inline std::string Read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// The value of key=value in a text log line.
inline std::string Attr(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  std::string v = line.substr(at, line.find(' ', at) - at);
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The program running in dir, its standard error collected line by line.
class Process {
 public:
  Process(const std::string& dir, std::vector<std::string> args,
          std::vector<std::string> env = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      ::dup2(fds[1], 1);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      for (auto& e : env) ::putenv(e.data());
      std::string path = Program();
      std::vector<char*> argv{path.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard g(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard g(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first line holding needle; empty when the program's output ended without it.
  std::string WaitFor(std::string_view needle) {
    std::unique_lock g(mu_);
    std::string line;
    cv_.wait(g, [&] { return !(line = Line(needle)).empty() || eof_; });
    return line;
  }
  pid_t pid() const { return pid_; }
  int Terminate() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Output() {
    std::lock_guard g(mu_);
    return out_;
  }

 private:
  std::string Line(std::string_view needle) const {
    size_t at = out_.find(needle);
    if (at == std::string::npos) return "";
    size_t begin = out_.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = out_.find('\n', at);
    if (end == std::string::npos) return "";  // not whole yet
    return out_.substr(begin, end - begin);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// Runs the program to its end; its exit code and everything it printed.
inline std::pair<int, std::string> RunToEnd(const std::string& dir, std::vector<std::string> args,
                                            std::vector<std::string> env = {}) {
  Process p(dir, std::move(args), std::move(env));
  int code = p.Wait();
  return {code, p.Output()};
}

}  // namespace korvane::cmd::progtest
