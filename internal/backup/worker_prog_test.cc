// A stand-in for the server's executable in the worker tests: it is a backup worker when the
// environment says so, and otherwise fails loudly.
#include <iostream>

#include "internal/backup/worker.h"

int main() {
  if (korvane::backup::IsWorkerProcess()) {
    return korvane::backup::WorkerMain(std::cin, std::cout, std::cerr);
  }
  std::cerr << "not started as a backup worker\n";
  return 3;
}
