// The server: every subsystem assembled from the configuration in a fixed order, served on its
// listeners with the maintenance loops, and shut down in order.
//
//   auto s = Server::New(log, cfg);           // store open, engine running, nothing listening
//   Error err = (*s)->ListenAndServe(stop);   // until stop ends or a listener fails
//
// Ownership: the server owns the store, the record engine, the services and the listeners.
// Teardown always runs in one order, whatever ends it (a failed New, a failed listen, the end
// of serving, or the destructor of a server that never served): the transports stop and wait
// for their handlers, then the loops end, then the engine stops and joins its background tasks,
// and only then is the store closed. So no handler or engine task ever meets a closed store.
//
// Thread-safety: New, ListenAndServe and the destructor belong to one thread. ListenAndServe
// runs once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::storage {
class DB;
}
namespace korvane::auth {
class Store;
}
namespace korvane::engine {
class Engine;
}
namespace korvane::backup {
struct ManagerOptions;
}

namespace korvane::server {

using platform::Error;
using platform::Result;

// The server's version text, also what the wire protocol reports.
inline constexpr const char* kVersion = "0.1.0";

struct Options {
  // The clock of the maintenance loops.
  platform::sync::TimeSource* time = platform::sync::TimeSource::Real();
  // How long the transports may take to drain at shutdown.
  std::chrono::milliseconds drain{10000};
  // The build's commit id, which the server-information service reports.
  std::string commit;
  // Replacements for the backup manager (worker program, clocks); nullptr: its defaults.
  const backup::ManagerOptions* backups = nullptr;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<platform::logging::Logger> log,
                                             const config::Config& cfg, Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& InstanceID() const;

  // Opens the listeners and serves until stop ends (no error) or a listener fails (its error).
  // Closes everything on the way out, whatever the outcome.
  [[nodiscard]] Error ListenAndServe(platform::sync::Context stop);

  // For tests: the parts the server owns; valid until it is closed.
  storage::DB* db() const;
  auth::Store* tokens() const;
  engine::Engine* engine() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::server
