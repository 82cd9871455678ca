// The object-storage client beside the curl CLI, against the s3rver peer on loopback, in one run:
//
//   upload:    PutFile of one file in a single request  vs  curl --aws-sigv4 -T (one PUT)
//   multipart: PutFile of the same file in parts of --part_mb, --connections at once; the time
//              of the closing CompleteMultipartUpload (the store joining the parts) apart
//   download:  GetToFile  vs  curl --aws-sigv4 -o (one GET)
//   hash:      the extra read that the body's SHA-256 costs (MB/s of hashing the file alone)
//   list:      List of --objects objects under one prefix in pages of 1,000
//
// The file is incompressible. Run from the source tree (or with KORVANE_SOURCE_DIR set), so that
// the peer installed by scripts/bootstrap is found.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/flags.h"
#include "platform/s3/client.h"
#include "platform/s3/s3test/peer.h"

namespace {

namespace s3 = platform::s3;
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
