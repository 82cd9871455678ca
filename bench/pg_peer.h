// PostgreSQL as a benchmark peer: a server of its own in a temporary directory, run as the
// postgres user (it refuses root), on 127.0.0.1 and a socket in that directory.
#pragma once
#ifdef KORVANE_HAVE_PQ

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/redis_peer.h"

namespace korvane::bench {

// Builds a new cluster under the given directory with initdb, runs it through pg_ctl and opens
// libpq connections to it. Start sets the directory and port that Stop and Connect read, so it
// comes first. The server outlives this struct unless Stop is called.
struct Postgres {
  std::string dir;
  int port = 0;
  bool up = false;

  // Each step needs the one before it, so the first failure returns false with up still false, and
  // Stop then does nothing. initdb refuses a data directory that already has content.
  bool Start(const std::string& d) {
    dir = d;
    port = FreePort();
    std::filesystem::create_directories(dir);
    // The server runs as postgres, which must reach its directory.
    std::filesystem::permissions(std::filesystem::path(dir).parent_path(),
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec);
    std::string bin = "/usr/lib/postgresql/15/bin/";
    std::string chown = "chown -R postgres " + dir;
    if (system(chown.c_str()) != 0) return false;
    std::string init = "runuser -u postgres -- " + bin + "initdb -D " + dir +
                       "/data -U postgres --auth=trust >" + dir + "/initdb.log 2>&1";
    if (system(init.c_str()) != 0) return false;
    // With -w, pg_ctl returns once the server accepts connections, so Connect can follow at once.
    std::string start = "runuser -u postgres -- " + bin + "pg_ctl -D " + dir + "/data -l " + dir +
                        "/pg.log -w -o \"-p " + std::to_string(port) + " -k " + dir +
                        " -c listen_addresses=127.0.0.1 -c synchronous_commit=on -c fsync=on "
                        "-c max_connections=200 -c shared_buffers=512MB\" start >/dev/null";
    up = system(start.c_str()) == 0;
    return up;
  }
  void Stop() {
    if (!up) return;
    // Fast mode disconnects open clients instead of waiting for them to leave.
    std::string stop = "runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D " + dir +
                       "/data -m fast -w stop >/dev/null";
    (void)system(stop.c_str());
    up = false;
  }
  // The caller owns the connection and ends it with PQfinish; null means failure.
  PGconn* Connect() const {
    std::string info =
        "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=postgres";
    PGconn* c = PQconnectdb(info.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      fprintf(stderr, "postgres: %s", PQerrorMessage(c));
      PQfinish(c);
      return nullptr;
    }
    return c;
  }
};

// Accepts statements with or without rows, but discards the rows.
inline bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) fprintf(stderr, "postgres: %s", PQerrorMessage(c));
  PQclear(r);
  return ok;
}

}  // namespace korvane::bench

#endif  // KORVANE_HAVE_PQ
