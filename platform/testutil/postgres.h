// A PostgreSQL 15 server of a test's or benchmark's own, in a directory of its own, as the
// reference store or oracle beside ours. It runs as the postgres user (it refuses root),
// listens on 127.0.0.1 and on a Unix socket in its directory, and is stopped by Stop (or the
// destructor). Never the system's cluster. Users link libpq (PostgreSQL::PostgreSQL).
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testutil/free_port.h"

namespace platform::testutil {

class Postgres {
 public:
  Postgres() = default;
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;
  ~Postgres() { Stop(); }

  // Creates and starts a cluster in dir; false (with its logs in dir) when that fails, for
  // instance where PostgreSQL is not installed. shared_buffers as PostgreSQL reads it.
  bool Start(const std::string& dir, const std::string& shared_buffers = "512MB") {
    dir_ = dir;
    port_ = FreePort();
    std::string bin = "/usr/lib/postgresql/15/bin/";
    if (!std::filesystem::exists(bin + "initdb")) return false;
    std::filesystem::create_directories(dir_);
    // The server runs as postgres, which must reach its directory.
    std::error_code ec;
    std::filesystem::permissions(std::filesystem::path(dir_).parent_path(),
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 ec);
    std::string as = getuid() == 0 ? "runuser -u postgres -- " : "";
    if (getuid() == 0 && system(("chown -R postgres " + dir_).c_str()) != 0) return false;
    std::string init = as + bin + "initdb -D " + dir_ + "/data -U postgres --auth=trust >" + dir_ +
                       "/initdb.log 2>&1";
    if (system(init.c_str()) != 0) return false;
    std::string start = as + bin + "pg_ctl -D " + dir_ + "/data -l " + dir_ +
                        "/pg.log -w -o \"-p " + std::to_string(port_) + " -k " + dir_ +
                        " -c listen_addresses=127.0.0.1 -c synchronous_commit=on -c fsync=on "
                        "-c max_connections=200 -c shared_buffers=" +
                        shared_buffers + "\" start >/dev/null";
    up_ = system(start.c_str()) == 0;
    as_ = as;
    return up_;
  }
  void Stop() {
    if (!up_) return;
    std::string stop =
        as_ + "/usr/lib/postgresql/15/bin/pg_ctl -D " + dir_ + "/data -m fast -w stop >/dev/null";
    (void)system(stop.c_str());
    up_ = false;
  }
  // Over TCP on 127.0.0.1, or over the Unix socket in the server's directory; nullptr (with the
  // reason on stderr) when refused.
  PGconn* Connect(bool unix_socket = false) const {
    std::string host = unix_socket ? dir_ : "127.0.0.1";
    std::string info =
        "host=" + host + " port=" + std::to_string(port_) + " user=postgres dbname=postgres";
    PGconn* c = PQconnectdb(info.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      fprintf(stderr, "postgres: %s", PQerrorMessage(c));
      PQfinish(c);
      return nullptr;
    }
    return c;
  }
  int Port() const { return port_; }

 private:
  std::string dir_;
  std::string as_;
  int port_ = 0;
  bool up_ = false;
};

// Runs sql; false (with the server's message on stderr) unless it succeeded.
inline bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fprintf(stderr, "postgres: %s", PQerrorMessage(c));
  PQclear(r);
  return ok;
}

}  // namespace platform::testutil
