// The configuration reader. Input: a YAML file's text. Checked: a refusal is a parse error or
// the list of invalid values, never anything else; an accepted record validates and keeps a
// wire address that is empty or a host:port.
#include "fuzz/fuzz.h"
#include "internal/config/config.h"

namespace config = korvane::config;

std::vector<std::string> fuzz::Seeds() {
  return {"",
          "# comments only\n",
          "listen: 127.0.0.1:9000\ncache_size_mb: 256\nhistory:\n  granularity_seconds: 3600\n",
          "http:\n  listen: \"\"\n  cors_origins: [\"https://a.example.com\", \"*\"]\n"
          "  trusted_proxies:\n    - 10.0.0.0/8\n",
          "backups:\n  dir: b\n  encryption_key_file: k\n  s3:\n    endpoint: s3.example.com\n"
          "    bucket: x\n    access_key_id: a\n    insecure_http: true\n",
          "listen: a:1\nlisten: b:2\n",
          "cache_size_mb: 010\n",
          "lsten: x\ndata_dir: d\xff\nlog: {level: INFO}\n",
          "log: {level: INFO, format: yaml}\n",
          "- a\n- b\n",
          "wire_listen: off\ninsecure_allow_plaintext: true\nlisten: 0.0.0.0:7420\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = config::Parse(fuzz::AsString(data, size), "fuzz.yaml");
  if (!c) {
    std::string msg = c.error().Message();
    FUZZ_CHECK(msg.rfind("parse config fuzz.yaml: ", 0) == 0 ||
               msg.rfind("parse config fuzz.yaml:\n  - ", 0) == 0 ||
               msg.rfind("invalid configuration:\n  - ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(config::Validate(*c).ok());
  std::string wire = config::WireAddress(*c);
  config::detail::HostPort hp;
  FUZZ_CHECK(wire.empty() || config::detail::SplitHostPort(wire, hp));
  return 0;
}
