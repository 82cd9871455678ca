// etcd 3.4 as a benchmark peer: a child etcd server on 127.0.0.1 and a client of its JSON
// gateway over one keep-alive connection. Benchmarks only.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "bench/redis_peer.h"

namespace korvane::bench {

inline std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string Unbase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) break;  // the padding
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

class Etcd {
 public:
  explicit Etcd(int port)
      : base_("http://127.0.0.1:" + std::to_string(port)), h_(curl_easy_init()) {}
  ~Etcd() { curl_easy_cleanup(h_); }
  Etcd(const Etcd&) = delete;
  Etcd& operator=(const Etcd&) = delete;

  // POSTs body to path; true on a 200 answer, whose body goes to out.
  bool Post(const std::string& path, const std::string& body, std::string* out) {
    out->clear();
    curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Etcd::Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, out);
    long code = 0;
    if (curl_easy_perform(h_) != CURLE_OK) return false;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    return code == 200;
  }

  // A lease of ttl seconds, then the owner key put with it when absent: what acquiring a free
  // player costs in etcd.
  bool GrantAndClaim(const std::string& key, const std::string& owner) {
    std::string out;
    if (!Post("/v3/lease/grant", "{\"TTL\":\"10\"}", &out)) return false;
    size_t at = out.find("\"ID\":\"");
    if (at == std::string::npos) return false;
    std::string id = out.substr(at + 6, out.find('"', at + 6) - at - 6);
    std::string k = Base64(key), v = Base64(owner);
    std::string txn = "{\"compare\":[{\"key\":\"" + k +
                      "\",\"target\":\"CREATE\",\"result\":\"EQUAL\",\"create_revision\":\"0\"}],"
                      "\"success\":[{\"request_put\":{\"key\":\"" +
                      k + "\",\"value\":\"" + v + "\",\"lease\":\"" + id + "\"}}]}";
    return Post("/v3/kv/txn", txn, &out) && out.find("\"succeeded\":true") != std::string::npos;
  }

 private:
  static size_t Collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  std::string base_;
  CURL* h_;
};

// etcd with its data in dir, serving clients on port (and its peer port on port + 1 is not
// used: a free port of its own).
inline Child StartEtcd(const std::string& dir, int port) {
  int peer = FreePort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    std::string client = "http://127.0.0.1:" + std::to_string(port);
    std::string peers = "http://127.0.0.1:" + std::to_string(peer);
    std::string cluster = "default=" + peers;
    execlp("etcd", "etcd", "--data-dir", dir.c_str(), "--listen-client-urls", client.c_str(),
           "--advertise-client-urls", client.c_str(), "--listen-peer-urls", peers.c_str(),
           "--initial-advertise-peer-urls", peers.c_str(), "--initial-cluster", cluster.c_str(),
           "--logger", "zap", "--log-level", "error", static_cast<char*>(nullptr));
    _exit(127);
  }
  return c;
}

// Whether etcd answers within about ten seconds.
inline bool WaitForEtcd(int port) {
  Etcd e(port);
  std::string out;
  for (int i = 0; i < 200; i++) {
    if (e.Post("/v3/maintenance/status", "{}", &out)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace korvane::bench
