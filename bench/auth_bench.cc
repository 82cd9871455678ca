// The gate's Admit, which the transports call (token lookup, SHA-256 of the secret, constant-time
// comparison, rate charge), at 1 and 16 threads, beside a bare SHA-256 of the 43-byte secret: by
// EVP_Digest, and by the direct functions the store hashes with.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/temp_dir.h"
#include "internal/auth/gate.h"
#include "internal/auth/token_store.h"
#include "internal/storage/db.h"

int main() {
  const std::string dir = bench::MakeTempDir("auth_bench");
  if (dir.empty()) return 1;
  auto db = korvane::storage::DB::Open(dir + "/db", korvane::storage::Options{});
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto store = korvane::auth::Store::Load(db->get());
  if (!store) return 1;
  // A rate high enough that the figures are those of admitted calls.
  auto token = (*store)->CreateSpec({"bench", korvane::v1::ROLE_SERVER, {}, 100000});
  if (!token) return 1;
  korvane::auth::Gate gate(store->get());
  const std::string text = token->text;
  const std::string secret = text.substr(21);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);

  constexpr int kCalls = 200'000;
  auto hash = [&](int, int) {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_Digest(secret.data(), secret.size(), out, &len, md, nullptr);
    return size_t{out[0]};
  };
  auto direct = [&](int, int) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    unsigned char out[32];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, secret.data(), secret.size());
    SHA256_Final(out, &ctx);
#pragma GCC diagnostic pop
    return size_t{out[0]};
  };
  const double sha = bench::ThreadedNsPerCall(1, kCalls, hash);
  // The hash at 16 threads shows how far this machine scales at all.
  const double sha16 = bench::ThreadedNsPerCall(16, kCalls, hash);
  std::printf(
      "SHA-256 of 43 bytes by EVP_Digest (baseline): %8.1f ns/call at 1 thread; %.1fx the "
      "throughput at 16 threads\n",
      sha, 16 * sha / sha16);
  const double dsha = bench::ThreadedNsPerCall(1, kCalls, direct);
  const double dsha16 = bench::ThreadedNsPerCall(16, kCalls, direct);
  std::printf(
      "SHA-256 of 43 bytes direct (baseline):        %8.1f ns/call at 1 thread; %.1fx the "
      "throughput at 16 threads\n",
      dsha, 16 * dsha / dsha16);
  // Each address is used for fewer calls than the rate's burst, so that every call is admitted
  // and the figures hold no refusal.
  constexpr int kPerAddress = 150'000;
  struct alignas(64) Thread {
    std::vector<std::string> addresses;
    int calls = 0;
  };
  double one = 0;
  for (int threads : {1, 16}) {
    std::vector<Thread> th(threads);
    for (int t = 0; t < threads; t++) {
      for (int k = 0; k < 5 * kCalls / kPerAddress + 2; k++) {
        th[t].addresses.push_back("10." + std::to_string(threads) + "." + std::to_string(k) + "." +
                                  std::to_string(t));
      }
    }
    std::atomic<int> refused{0};
    const double ns = bench::ThreadedNsPerCall(threads, kCalls, [&](int t, int) {
      Thread& me = th[t];
      auto p = gate.Admit(text, me.addresses[me.calls++ / kPerAddress]);
      if (!p) refused.fetch_add(1, std::memory_order_relaxed);
      return size_t{p.has_value()};
    });
    const double per_sec = threads * 1e9 / ns;
    if (threads == 1) one = per_sec;
    std::printf(
        "Gate Admit, %2d threads: %8.1f ns/call per thread, %.2f M calls/s (%.2fx the EVP hash, "
        "%.2fx the direct hash at 1 thread; %.1fx the 1-thread throughput), %d refused\n",
        threads, ns, per_sec / 1e6, ns / sha, ns / dsha, per_sec / one, refused.load());
  }
  {
    // The copying form, for the callers that keep a principal of their own.
    std::vector<std::string> addresses;
    for (int k = 0; k < 5 * kCalls / kPerAddress + 2; k++) {
      addresses.push_back("10.99.0." + std::to_string(k));
    }
    int calls = 0;
    const double ns = bench::ThreadedNsPerCall(1, kCalls, [&](int, int) {
      return size_t{gate.Authenticate(text, addresses[calls++ / kPerAddress]).has_value()};
    });
    std::printf("  Gate Authenticate (a copy of the principal), 1 thread: %8.1f ns/call\n", ns);
  }
  // The parts, for where the time goes: the store's lookup, hash and comparison alone, and one
  // limiter charge per call (each thread its own key, as addresses are).
  for (int threads : {1, 16}) {
    const double ns = bench::ThreadedNsPerCall(
        threads, kCalls, [&](int, int) { return size_t{(*store)->Admit(text).has_value()}; });
    std::printf("  Store Admit alone,        %2d threads: %8.1f ns/call per thread\n", threads, ns);
  }
  korvane::ratelimit::Limiter limiter;
  std::vector<std::string> keys;
  for (int t = 0; t < 16; t++) keys.push_back(text.substr(0, 20 + t));
  for (int threads : {1, 16}) {
    const double ns = bench::ThreadedNsPerCall(threads, kCalls, [&](int t, int) {
      return size_t{limiter.Allow(keys[t], {1e9, 1e9}).ok};
    });
    std::printf("  Limiter Allow alone,      %2d threads: %8.1f ns/call per thread\n", threads, ns);
  }
  EVP_MD_free(md);
  (void)(*db)->Close().ok();
  std::filesystem::remove_all(dir);
  return 0;
}
