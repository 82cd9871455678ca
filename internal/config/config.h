// The server's configuration: one record of built-in defaults, overlaid by an optional YAML file
// whose relative paths are resolved against the file's directory, then validated as a whole.
//
// Every key has a default, so the server runs without a file. Validate reports every problem at
// once, one per line, so that an operator fixes a file in one pass. The record is a plain value:
// copy it freely; nothing here keeps state or logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace korvane::config {

using platform::Error;
using platform::Result;

// history: how changes of records are kept.
struct HistoryConfig {
  // Length of the merge window: writes to one record by one token within a window share an entry.
  int64_t granularity_seconds = 60;
  // Days every change stays in full.
  int64_t retention_days = 7;
  // Days downsampled history stays.
  int64_t downsampled_retention_days = 30;
};

// backups.s3: upload of backups to S3-compatible object storage.
struct S3Config {
  std::string endpoint;                // host[:port]; empty: no upload
  std::string bucket;                  // bucket name
  std::string prefix = "korvane/";     // object-name prefix of uploaded backups
  std::string region;                  // empty: the client's default region
  std::string access_key_id;           // access key id
  std::string secret_access_key_file;  // path; empty: the secret comes from the environment
  int64_t keep = 0;                    // uploaded backups kept; 0: backups.keep
  bool insecure_http = false;          // plain HTTP instead of HTTPS

  bool Enabled() const { return !endpoint.empty(); }
};

// backups: local backups.
struct BackupConfig {
  std::string dir;                  // directory of local backups; empty: no backup manager
  int64_t interval_hours = 0;       // accepted and ignored (the backup manager warns when set)
  int64_t keep = 14;                // local backups kept
  std::string encryption_key_file;  // backup key file; empty: backups are not encrypted
  S3Config s3;
};

// metrics: the Prometheus listener.
struct MetricsConfig {
  std::string prometheus_listen;  // host:port; empty: no metrics listener
};

// debug: profiling and slow-operation logs.
struct DebugConfig {
  std::string pprof_listen;  // host:port; empty: no profiling listener
  // Threshold for slow record writes, slow wire calls and slow disk operations (which also turns
  // on the engine's background-event lines); 0 turns these logs off.
  int64_t slow_write_ms = 0;
};

// http: the HTTP/JSON API and WebSocket listener.
struct HTTPConfig {
  std::string listen = "127.0.0.1:7421";     // empty: no HTTP API
  std::vector<std::string> cors_origins;     // browser origins allowed; "*" allows any
  std::vector<std::string> trusted_proxies;  // IPs or CIDR ranges whose X-Forwarded-For counts
  int64_t max_websockets = 10000;            // limit of open WebSocket connections
};

// tls: the certificate of every client listener.
struct TLSConfig {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // its private key

  bool Enabled() const { return !cert_file.empty() || !key_file.empty(); }
};

// log: the logger.
struct LogConfig {
  std::string level = "info";   // debug, info, warn or error
  std::string format = "text";  // text or json
};

struct Config {
  std::string listen = "127.0.0.1:7420";  // gRPC listener; its host gives the default wire address
  std::string wire_listen;                // empty: host of listen, port 7422; "off": none
  std::string data_dir = "data";          // instance identity, bootstrap token, the store in db/
  int64_t cache_size_mb = 128;            // block cache; half of it is the bulk-import budget
  int64_t table_write_mb_per_sec = 128;   // pacing rate of table writes; 0 turns pacing off
  int64_t table_write_min_mb_per_sec = 32;  // pacing floor, used while positive and below the rate
  int64_t lease_ttl_millis = 10000;         // lifetime of a player lease without renewal
  int64_t change_retention_hours = 24;      // age after which change-log entries expire
  HistoryConfig history;
  BackupConfig backups;
  MetricsConfig metrics;
  DebugConfig debug;
  HTTPConfig http;
  TLSConfig tls;
  LogConfig log;
  bool insecure_allow_plaintext = false;  // allows non-loopback listeners without TLS
};

// The defaults (a copy of one static record).
Config Default();

// Defaults overlaid by the YAML file at path, then validated. Only the record's keys are
// accepted, at their places. Beyond the YAML standard the reader is strict, so that a typo never
// means something else silently: booleans are only true or false, integers only decimal (no
// leading zeros, no 0x, no fractions), a key given twice or without a value is refused. Errors:
// "open config: ...", "parse config <path>: line L, column C: ...", or Validate's error.
// Paths are not resolved here; see ResolvePaths.
Result<Config> Load(const std::string& path);
// Load's work on the file's text; path only names the file in messages.
Result<Config> Parse(std::string_view text, const std::string& path);

// Makes each non-empty relative path key (data_dir, tls.cert_file, tls.key_file, backups.dir,
// backups.encryption_key_file, backups.s3.secret_access_key_file) absolute under base.
void ResolvePaths(Config& config, const std::string& base);

// No error, or one error listing every problem: "invalid configuration:\n  - ...".
[[nodiscard]] Error Validate(const Config& config);

// The wire listener's address, or empty for none.
std::string WireAddress(const Config& config);

// Exposed for tests and for the listeners.
namespace detail {
// Whether host is "localhost" or a loopback IP literal.
bool IsLoopback(std::string_view host);
// An empty message when address is fine for a metrics or profiling listener.
std::string PrivateListen(std::string_view key, std::string_view address);
struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[v6]:port" or ":port"; false when address is not of that form.
bool SplitHostPort(std::string_view address, HostPort& out);
}  // namespace detail

}  // namespace korvane::config
