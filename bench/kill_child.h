// The kill -9 step of the crash loops: a child writes what it acknowledged to a pipe and is
// killed at a random moment.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// Appends what the child prints to printed while it runs (so that a full pipe never stalls
// it), kills it with SIGKILL after delay, reaps it and closes fd. False, with a message, when
// the child ended by itself.
inline bool KillChildAfter(pid_t pid, int fd, std::chrono::microseconds delay, int cycle,
                           std::string& printed) {
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) printed.append(buf, n);
  });
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  reader.join();
  close(fd);
  if (!WIFSIGNALED(status)) {
    fprintf(stderr, "cycle %d: the child exited by itself (status %d)\n", cycle, status);
    return false;
  }
  return true;
}

// One cycle: forks a child that runs child(fd) (which never returns) and writes to fd, waits
// for ready_line first when one is given (the delay counts from then), then kills the child as
// KillChildAfter does. False, with a message, when a step fails or the child ended by itself.
inline bool RunChildAndKill(const std::function<void(int fd)>& child,
                            std::chrono::microseconds delay, int cycle, std::string& printed,
                            std::string_view ready_line = {}) {
  int fds[2];
  if (pipe(fds) != 0) {
    perror("pipe");
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  printed.clear();
  if (!ready_line.empty()) {
    // A child that ends first is reported by KillChildAfter.
    char ch;
    while (!printed.ends_with(ready_line) && read(fds[0], &ch, 1) == 1) printed += ch;
  }
  return KillChildAfter(pid, fds[0], delay, cycle, printed);
}
