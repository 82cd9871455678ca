// A client of S3-compatible object storage: put a local file, read an object's size, list
// under a prefix, delete, and get an object into a local file.
//
// Every request is signed with signature version 4 over static credentials and addressed
// path-style (https://endpoint/bucket/key). Over HTTPS a file's body is sent unhashed
// (UNSIGNED-PAYLOAD), TLS guarding it on the way. Over plain HTTP the signature covers the body:
// small bodies are hashed as they are read into memory; larger ones go as signed chunks
// (aws-chunked) when the store takes that form, which the client finds out once with a probe
// object beside the first such upload, and are otherwise hashed before they are sent from the
// file. Redirects are never followed. The secret key is only used to sign; it appears in no URL,
// log line or error text.
//
// Thread-safety: safe for concurrent use; each request runs on its own connection handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace platform::s3 {

struct ClientOptions {
  std::string endpoint;  // a host, or host:port; no scheme, path or credentials
  std::string region;    // empty: "us-east-1"
  std::string access_key_id;
  std::string secret_access_key;
  bool insecure_http = false;  // plain HTTP instead of HTTPS
  // Files larger than this are uploaded in parts of this size (5 MiB to 5 GiB).
  int64_t part_size = int64_t{64} << 20;
  // Parts sent at once, each on its own connection (1 to 16).
  int part_connections = 4;
  // Over plain HTTP, bodies up to this size are read into memory as they are hashed, so the
  // file is read once (1 MiB to 5 GiB).
  int64_t buffered_body_limit = int64_t{64} << 20;
  // Bound on the part bodies held in memory at once; fewer parts are sent at a time when
  // parts of part_size would exceed it (at least one is).
  int64_t part_memory = int64_t{128} << 20;
  // Objects asked for per listing page (at most 1000).
  int list_page_size = 1000;
  // The signing time as "YYYYMMDDTHHMMSSZ"; absent: now. For tests with fixed signatures.
  std::function<std::string()> amz_date;
  // Told of every request once it ends: "PUT bucket/key?partNumber&uploadId" and how long it
  // took. Called from the threads that send parts too.
  std::function<void(const std::string& request, std::chrono::nanoseconds took)> observe;
};

struct Object {
  std::string key;
  int64_t size = 0;
};

// Whether endpoint is a plain host or host:port that a URL can be built from safely.
bool ValidEndpoint(std::string_view endpoint);

class Client {
 public:
  // Errors: an invalid endpoint, a part size out of range, missing credentials.
  static Result<std::unique_ptr<Client>> New(ClientOptions options);

  // Stores the file at path as bucket/key with the content type.
  [[nodiscard]] Error PutFile(const sync::Context& ctx, const std::string& bucket,
                              const std::string& key, const std::string& path,
                              const std::string& content_type);
  // The stored size of bucket/key.
  Result<int64_t> Size(const sync::Context& ctx, const std::string& bucket, const std::string& key);
  // Every object whose key begins with prefix; with a delimiter, those below a further
  // delimiter are left out. All pages are read.
  Result<std::vector<Object>> List(const sync::Context& ctx, const std::string& bucket,
                                   const std::string& prefix, const std::string& delimiter);
  [[nodiscard]] Error Delete(const sync::Context& ctx, const std::string& bucket,
                             const std::string& key);
  // Writes the object to a new file at path (mode 0600; an existing name, a symbolic link
  // included, is an error) and returns its size. Fails when fewer or more bytes arrive than
  // the object's announced length. The file is synced; on failure it is left to the caller.
  Result<int64_t> GetToFile(const sync::Context& ctx, const std::string& bucket,
                            const std::string& key, const std::string& path);
  // The same into the open, empty file fd (path names it in errors). The caller closes fd.
  Result<int64_t> GetToFd(const sync::Context& ctx, const std::string& bucket,
                          const std::string& key, int fd, const std::string& path);

  const std::string& region() const { return opts_.region; }

  struct Request;
  struct Response;

 private:
  explicit Client(ClientOptions o) : opts_(std::move(o)) {}
  // status, when given, receives the answer's status even when the request failed (0: none).
  Result<Response> Do(const sync::Context& ctx, Request& req, long* status = nullptr);
  [[nodiscard]] Error PutParts(const sync::Context& ctx, const std::string& bucket,
                               const std::string& key, const std::string& path, int fd,
                               int64_t size, const std::string& content_type);
  // Sets req's body to length bytes of fd at offset, and the form it is signed in.
  [[nodiscard]] Error PrepareBody(const sync::Context& ctx, Request& req, int fd, int64_t offset,
                                  int64_t length, const std::string& path);
  // Whether bodies may go as signed chunks to this store; probes it next to bucket/key once.
  bool TakesChunks(const sync::Context& ctx, const std::string& bucket, const std::string& key);

  ClientOptions opts_;
  std::mutex date_mu_;  // amz_date may be a caller's function that is not thread-safe
  std::mutex probe_mu_;
  std::atomic<int> chunks_{0};  // 0 unknown, 1 taken, -1 not taken
};

}  // namespace platform::s3
