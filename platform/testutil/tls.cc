/*
 * Makes a short-lived self-signed certificate for the loopback address and probes which TLS
 * versions a local server accepts. The certificate is built and signed in memory, then the key and
 * the certificate are written as separate PEM files. The probe connects as a client limited to a
 * version range and reports a string that is empty on success. Both paths take their failure text
 * from OpenSSL's per-thread error queue, which is emptied on each read so that old errors do not
 * leak into later messages.
 */
#include "platform/testutil/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace korvane::testutil {

namespace errors = platform::errors;

namespace {

// Reports the oldest queued error, usually the root cause, and drops the rest.
std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;

// key selects which object is written; the other pointer is unused and may be null.
platform::Error WritePEM(const std::string& path, mode_t mode, bool key, X509* cert,
                         EVP_PKEY* pkey) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return errors::FromErrno(errno, "open", path);
  (void)::fchmod(::fileno(f), mode);
  // The mode is applied before this write, so the private key's bytes go into a file already
  // narrowed to its owner.
  int ok = key ? PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_X509(f, cert);
  // fclose comes first in the test so that the file is closed even when the PEM write failed; it
  // also flushes, so a full disk may only show here.
  if (std::fclose(f) != 0 || ok != 1) return errors::New("write " + path + ": " + OpenSSLReason());
  return platform::Error();
}

}  // namespace

platform::Error WriteSelfSignedCertificate(const std::string& cert_file,
                                           const std::string& key_file) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return errors::New("make certificate: " + OpenSSLReason());
  X509* x = cert.get();
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // The bytes are read big-endian, so this clears the number's top bit: 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  // Valid from an hour ago until a day from now, which tolerates a slightly slow clock.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject here, as it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Order matters: the authority identifier is copied from the issuer's subject identifier, which
  // is this certificate's own and must already be added. The "hash" value in turn needs the public
  // key set above.
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr || X509_add_ext(x, ext, -1) != 1) {
      X509_EXTENSION_free(ext);
      return errors::New("make certificate: " + OpenSSLReason());
    }
    // X509_add_ext stores a copy, so ext is freed on success too.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set before it.
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) {
    return errors::New("sign certificate: " + OpenSSLReason());
  }
  if (platform::Error e = WritePEM(key_file, 0600, true, nullptr, key.get()); e) return e;
  return WritePEM(cert_file, 0644, false, x, nullptr);
}

std::string TryTLSHandshake(int port, int min_version, int max_version) {
  std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "new context: " + OpenSSLReason();
  // Level 0 lets this client offer what the system's policy has retired.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  // Passing the same version as minimum and maximum tests that version alone.
  SSL_CTX_set_min_proto_version(ctx.get(), min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  // The certificate is not judged, so a self-signed one does not fail the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  // A bound on a server that never answers, so that the test fails instead of hanging.
  timeval tv{60, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The text is taken before close, which may change errno.
    std::string err = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return err;
  }
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  std::string result;
  // Emptied so that an error found after SSL_connect belongs to this handshake.
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    // A handshake can fail with nothing queued, for example when the receive timeout expires.
    result = ERR_peek_error() != 0 ? OpenSSLReason() : std::string("the connection ended");
  }
  // SSL_set_fd leaves the socket with the caller, so it is closed separately after this.
  SSL_free(ssl);
  ::close(fd);
  return result;
}

}  // namespace korvane::testutil
