// The object-storage client beside the curl CLI, against the s3rver peer on loopback, in one run:
//
//   upload:    PutFile of one file in a single request  vs  curl --aws-sigv4 -T (one PUT)
//   multipart: PutFile of the same file in parts of --part_mb, --connections at once; the time
//              of the closing CompleteMultipartUpload (the store joining the parts) apart
//   download:  GetToFile  vs  curl --aws-sigv4 -o (one GET)
//   hash:      the extra read that the body's SHA-256 costs (MB/s of hashing the file alone)
//   list:      List of --objects objects under one prefix in pages of 1,000
//   sink:      the client's own cost, into a loopback sink that reads bodies and drops them:
//              PutFile as signed chunks (one pass: the sink answers the client's probe as a
//              store that decodes them) and whole (hashed first), beside curl into the same sink
//
// The file is incompressible. Run from the source tree (or with KORVANE_SOURCE_DIR set), so that
// the peer installed by scripts/bootstrap is found.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "platform/s3/client.h"
#include "platform/s3/s3test/peer.h"

namespace {

namespace s3 = platform::s3;

// Takes requests one at a time on 127.0.0.1, reads each body and drops it. A HEAD is answered
// with the size given, which is what the client's probe of the chunked form reads back.
class Sink {
 public:
  explicit Sink(int head_size) : head_size_(head_size) {
    fd_ = s3::s3test::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    std::vector<char> buf(1 << 20);
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      size_t end;
      ssize_t n = 0;
      while ((end = head.find("\r\n\r\n")) == std::string::npos &&
             (n = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
        head.append(buf.data(), static_cast<size_t>(n));
      }
      if (end != std::string::npos) {
        int64_t left = 0;
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
          if (size_t at = head.find(name); at != std::string::npos && at < end) {
            left = std::strtoll(head.c_str() + at + std::strlen(name), nullptr, 10);
          }
        }
        left -= static_cast<int64_t>(head.size() - end - 4);
        while (left > 0 && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0) left -= n;
        std::string answer =
            head.starts_with("HEAD ")
                ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head_size_) + "\r\n"
                : std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
        answer += "ETag: \"x\"\r\nConnection: close\r\n\r\n";
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int head_size_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

namespace fs = std::filesystem;
using platform::Error;

struct Flags {
  std::string dir = "/tmp/s3_bench";
  int size_mb = 1024;
  int part_mb = 64;
  int connections = 4;
  int part_memory_mb = 128;
  int objects = 5000;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void WriteRandomFile(const std::string& path, int64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> buf(1 << 17);
  uint64_t x = 0x9e3779b97f4a7c15;
  for (int64_t done = 0; done < bytes;) {
    for (uint64_t& w : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    int64_t n = std::min<int64_t>(bytes - done, static_cast<int64_t>(buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), n);
    done += n;
  }
}

double HashMBps(const std::string& path, int64_t bytes) {
  auto t0 = std::chrono::steady_clock::now();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(c, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  EVP_MD_CTX_free(c);
  return static_cast<double>(bytes) / 1e6 / Seconds(t0);
}

// curl's own signature-version-4 signing with the peer's fixed credentials; the elapsed time,
// or a negative number when curl failed. curl leaves the body unhashed (UNSIGNED-PAYLOAD), so
// its uploads skip the extra read that ours make; the hash row shows what that read costs.
double Curl(const s3::ClientOptions& o, const std::string& args) {
  std::string cmd =
      "curl -sf -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "
      "--aws-sigv4 aws:amz:us-east-1:s3 --user " +
      o.access_key_id + ":" + o.secret_access_key + " " + args;
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = Seconds(t0);
  return rc == 0 ? s : -1;
}

void Row(const char* name, double ours_mbps, double curl_mbps, const char* goal) {
  if (curl_mbps > 0) {
    std::printf("%-10s %10.1f MB/s  curl %10.1f MB/s  %5.2fx  (goal %s)\n", name, ours_mbps,
                curl_mbps, ours_mbps / curl_mbps, goal);
  } else {
    std::printf("%-10s %10.1f MB/s\n", name, ours_mbps);
  }
}

int Fail(const char* what, const Error& err) {
  std::fprintf(stderr, "s3_bench: %s: %s\n", what, err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  bench::FlagSet flags;
  flags.String("dir", &f.dir);
  flags.Int("size_mb", &f.size_mb);
  flags.Int("part_mb", &f.part_mb);
  flags.Int("connections", &f.connections);
  flags.Int("part_memory_mb", &f.part_memory_mb);
  flags.Int("objects", &f.objects);
  flags.Parse(argc, argv);

  if (!s3::s3test::Installed()) {
    std::fprintf(stderr, "s3_bench: s3rver is not installed (scripts/bootstrap installs it)\n");
    return 77;
  }
  fs::remove_all(f.dir);
  fs::create_directories(f.dir + "/store");
  const std::string file = f.dir + "/file";
  const int64_t bytes = int64_t{f.size_mb} << 20;
  WriteRandomFile(file, bytes);

  auto peer = s3::s3test::Peer::Start(f.dir + "/store", "bench");
  if (!peer) return Fail("start s3rver", peer.error());
  s3::ClientOptions single = (*peer)->Options();
  single.part_size = std::max<int64_t>(bytes + 1, int64_t{5} << 20);
  s3::ClientOptions parts = (*peer)->Options();
  parts.part_size = int64_t{f.part_mb} << 20;
  parts.part_connections = f.connections;
  parts.part_memory = int64_t{f.part_memory_mb} << 20;
  // Parts held in memory to be hashed are bounded: fewer go at once than asked for.
  const int at_once = static_cast<int>(std::clamp<int64_t>(
      parts.part_memory / parts.part_size, 1, std::min(f.connections, f.size_mb / f.part_mb + 1)));
  std::atomic<int64_t> complete_ns{0};
  parts.observe = [&](const std::string& request, std::chrono::nanoseconds took) {
    if (request.starts_with("POST ") && request.ends_with("?uploadId")) complete_ns += took.count();
  };
  auto one = s3::Client::New(single);
  if (!one) return Fail("client", one.error());
  auto multi = s3::Client::New(parts);
  if (!multi) return Fail("client", multi.error());
  platform::sync::Context ctx = platform::sync::Context::Background();
  const std::string base = "http://" + (*peer)->endpoint() + "/bench/";
  const double mb = static_cast<double>(bytes) / 1e6;

  std::printf("s3_bench: %d MiB incompressible file, s3rver on loopback\n", f.size_mb);
  auto t0 = std::chrono::steady_clock::now();
  if (Error err = (*one)->PutFile(ctx, "bench", "ours", file, "application/octet-stream"); err) {
    return Fail("upload", err);
  }
  double up = mb / Seconds(t0);
  double curl_up = Curl(single, "-T " + file + " " + base + "curl");
  Row("upload", up, curl_up > 0 ? mb / curl_up : -1, ">= 0.9x");

  t0 = std::chrono::steady_clock::now();
  if (Error err = (*multi)->PutFile(ctx, "bench", "parts", file, "application/octet-stream"); err) {
    return Fail("multipart upload", err);
  }
  double mp_s = Seconds(t0);
  double mp = mb / mp_s;
  double complete_s = static_cast<double>(complete_ns.load()) / 1e9;
  std::printf(
      "multipart  %10.1f MB/s  %5.2fx upload  (parts of %d MiB, %d at once: %.2f s sending parts, "
      "%.2f s completing)\n",
      mp, mp / up, f.part_mb, at_once, mp_s - complete_s, complete_s);

  t0 = std::chrono::steady_clock::now();
  auto got = (*one)->GetToFile(ctx, "bench", "ours", f.dir + "/down");
  if (!got) return Fail("download", got.error());
  double down = mb / Seconds(t0);
  double curl_down = Curl(single, "-o " + f.dir + "/down-curl " + base + "ours");
  Row("download", down, curl_down > 0 ? mb / curl_down : -1, ">= 0.9x");
  fs::remove(f.dir + "/down");
  fs::remove(f.dir + "/down-curl");

  std::printf("hash       %10.1f MB/s  (the body's SHA-256, read before each upload)\n",
              HashMBps(file, bytes));

  // The client's own cost: the same upload into sinks, as chunks and whole, and curl's; three
  // rounds in turn, medians, as nothing else is measured on loopback alone.
  {
    Sink takes(1), keeps(100);  // the probe's one byte read back as sent, or framed
    std::vector<double> rates[3];
    for (int round = 0; round < 3; round++) {
      for (int way = 0; way < 2; way++) {
        s3::ClientOptions o = single;
        o.endpoint = (way == 0 ? takes : keeps).endpoint();
        auto c = s3::Client::New(o);
        if (!c) return Fail("client", c.error());
        t0 = std::chrono::steady_clock::now();
        if (Error err = (*c)->PutFile(ctx, "bench", "sink", file, "application/octet-stream");
            err) {
          return Fail("upload into the sink", err);
        }
        rates[way].push_back(mb / Seconds(t0));
      }
      double s = Curl(single, "-T " + file + " http://" + takes.endpoint() + "/bench/sink");
      rates[2].push_back(s > 0 ? mb / s : 0);
    }
    for (auto& r : rates) std::sort(r.begin(), r.end());
    for (int way = 0; way < 2; way++) {
      std::printf(
          "sink %s %7.1f MB/s  curl %10.1f MB/s  %5.2fx  (the client alone, median of 3: %s)\n",
          way == 0 ? "chunk" : "whole", rates[way][1], rates[2][1], rates[way][1] / rates[2][1],
          way == 0 ? "signed chunks, one read" : "hashed, then sent");
    }
  }

  // Listing: small objects under one prefix, read back in pages of 1,000.
  const std::string small = f.dir + "/small";
  std::ofstream(small) << "x";
  for (int i = 0; i < f.objects; i++) {
    char key[64];
    std::snprintf(key, sizeof key, "list/%08d", i);
    if (Error err = (*one)->PutFile(ctx, "bench", key, small, "text/plain"); err) {
      return Fail("put a listed object", err);
    }
  }
  t0 = std::chrono::steady_clock::now();
  auto listed = (*one)->List(ctx, "bench", "list/", "/");
  if (!listed) return Fail("list", listed.error());
  std::printf("list       %zu objects in %.3f s (pages of 1,000)\n", listed->size(), Seconds(t0));
  peer->reset();
  fs::remove_all(f.dir);
  return listed->size() == static_cast<size_t>(f.objects) ? 0 : 1;
}
