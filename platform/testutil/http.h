// A bare HTTP/1.1 client for tests of the server's own small listeners.
#pragma once

#include <string>

namespace korvane::testutil {

// One request over a fresh IPv4 connection to "host:port"; the whole answer, headers included,
// read until the server closes. Empty when the address is not host:port or nothing listens.
std::string HttpRequest(const std::string& address, const std::string& method,
                        const std::string& path);

}  // namespace korvane::testutil
