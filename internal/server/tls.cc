/*
 * Loads a certificate and its key from two files and builds an OpenSSL server context from them.
 * Both files are first read whole into strings, then OpenSSL reads them again by path into the
 * context. The first step that fails ends the load with its error under a common prefix.
 */
#include "internal/server/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>

namespace korvane::server {

namespace errors = platform::errors;
using platform::Error;

namespace {

// Reports the oldest queued error and drops the rest, so that they cannot be taken for the cause
// of a later failure on this thread.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return errors::Newf("%.*s: %s", static_cast<int>(what.size()), what.data(), buf);
}

platform::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Unexpected(errors::FromErrno(errno, "open", path));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

platform::Result<TLS> LoadTLS(const std::string& cert_file, const std::string& key_file) {
  auto fail = [](Error e) { return platform::Unexpected(errors::Wrap(e, "load tls certificate")); };
  TLS t;
  auto cert = ReadFile(cert_file);
  if (!cert) return fail(cert.error());
  auto key = ReadFile(key_file);
  if (!key) return fail(key.error());
  t.cert_pem = std::move(*cert);
  t.key_pem = std::move(*key);
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return fail(OpenSSLError("new context"));
  // From here the shared pointer owns the context, so every early return below frees it.
  t.ctx = std::shared_ptr<SSL_CTX>(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(raw, cert_file.c_str()) != 1) {
    return fail(OpenSSLError(cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(raw, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail(OpenSSLError(key_file));
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    return fail(OpenSSLError("the private key does not belong to the certificate"));
  }
  return t;
}

}  // namespace korvane::server
