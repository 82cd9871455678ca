// Tests and benchmarks only: reading the attributes of the program's text log lines.
#pragma once

#include <string>

namespace platform::testutil {

// The value of key=value in a text log line, without its quotes; empty when it is not there.
inline std::string Attr(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  std::string v = line.substr(at, line.find(' ', at) - at);
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace platform::testutil
