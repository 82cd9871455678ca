// The kill -9 step of the crash loops: a child writes what it acknowledged to a pipe and is
// killed at a random moment.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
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
