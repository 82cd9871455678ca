// The certificate of every client listener: loaded once, checked as a pair, kept as PEM for the
// gRPC server and as an OpenSSL context (TLS 1.2 at least) for the other listeners.
#pragma once

#include <memory>
#include <string>

#include "platform/errors/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace korvane::server {

struct TLS {
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<SSL_CTX> ctx;  // a server context holding the pair
};

// Errors: "load tls certificate: ..." (a file that cannot be read, is no PEM, or a key that does
// not belong to the certificate).
platform::Result<TLS> LoadTLS(const std::string& cert_file, const std::string& key_file);

}  // namespace korvane::server
