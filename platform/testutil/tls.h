// A throw-away certificate and a bare TLS client for the tests of the TLS listeners. Test-only.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace korvane::testutil {

// Writes a fresh self-signed certificate for 127.0.0.1 and localhost, valid for a day, and its
// private key, both PEM (the key 0600). The certificate is its own authority, so a client that
// is given its file trusts the server.
[[nodiscard]] platform::Error WriteSelfSignedCertificate(const std::string& cert_file,
                                                         const std::string& key_file);

// A TLS handshake with 127.0.0.1:port offering only the versions from min_version to
// max_version (TLS1_1_VERSION and so on), even those the system's policy forbids, without
// verifying the server. "" when it completes, otherwise OpenSSL's reason ("tlsv1 alert protocol
// version": the server refused) or the socket's error.
std::string TryTLSHandshake(int port, int min_version, int max_version);

}  // namespace korvane::testutil
