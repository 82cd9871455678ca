// A panic that ends a benchmark program, on any of its threads or the store's, names itself
// before the abort: the runtime's own message gives only the exception's type.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/errors/errors.h"

namespace bench {

inline const char* panic_prefix = "panic";

// Installs the handler; its line reads "<prefix>: <the panic's message>".
inline void NamePanicsOnTerminate(const char* prefix) {
  panic_prefix = prefix;
  std::set_terminate([] {
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const platform::Panic& p) {
        fprintf(stderr, "%s: %s\n", panic_prefix, p.message.c_str());
      } catch (...) {
      }
    }
    fflush(nullptr);
    abort();
  });
}

}  // namespace bench
