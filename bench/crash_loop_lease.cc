// The lease mode of the kill -9 loop: 16 game servers (one thread each, its own holder id and
// token) acquire their players' leases, write each player's record through the lease guard with
// the epoch they got, check that the player's previous epoch and epoch 0 are refused while they
// hold it, and release; a seventeenth thread renews every holder. Each acquisition, write and
// release is printed once it returned. After each kill the parent reopens the store and checks
// that no epoch was handed out for two players or twice for one player except to its holder
// again, that the next epoch handed out is above every epoch printed in any cycle (the reserved
// ceiling holds across restarts), that a printed release is not undone, that a printed
// acquisition is not undone (the stored lease is at its epoch or a later one, and a write with
// the player's epoch before it is refused), and that every acknowledged write is there at its
// version or a later one.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/crash_engine_open.h"
#include "bench/kill_child.h"
#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/storagepb/storage.pb.h"

namespace {

namespace pb = korvane::v1;
namespace lease = korvane::lease;
using korvane::engine::Engine;

constexpr int kThreads = 16;
constexpr int kPlayersPerThread = 4;

void Line(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

// Player n's UUID; its last byte spreads the players over the lease stripes.
std::string PlayerBytes(int n) {
  std::string p(16, '\0');
  p[0] = static_cast<char>(n >> 8);
  p[1] = static_cast<char>(n);
  p[15] = static_cast<char>(n * 37);
  return p;
}
lease::Player Player(int n) { return lease::Player::From(PlayerBytes(n)); }

pb::RecordRef Ref(int n) {
  pb::RecordRef r;
  r.set_namespace_("crash");
  r.set_collection("players");
  r.set_player(PlayerBytes(n));
  return r;
}

korvane::record::Operations SetN(int64_t v) {
  korvane::record::Operations ops;
  pb::Operation* op = ops.Add();
  op->set_field("n");
  op->mutable_set()->set_long_value(v);
  return ops;
}

std::string Holder(int t) { return "server-" + std::to_string(t); }
lease::Caller Token(int t) { return lease::Caller{"token-" + std::to_string(t), false}; }

bool OpenEngine(const std::string& dir, bench::OpenEngine* o) {
  bench::CrashEngineOptions opts;
  opts.leases = true;
  return bench::OpenCrashEngine(dir, {{"players", pb::COLLECTION_KIND_PLAYER}}, o, opts);
}

[[noreturn]] void Child(const std::string& dir, int out) {
  bench::OpenEngine o;
  if (!OpenEngine(dir, &o)) _exit(4);
  Engine* eng = o.eng.get();
  lease::Manager* lm = o.leases.get();
  const auto bg = platform::sync::Context::Background();
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (;;) {
      for (int t = 0; t < kThreads; t++) {
        if (auto r = lm->Renew(Token(t), Holder(t)); !r) {
          fprintf(stderr, "renew: %s\n", r.error().Message().c_str());
          _exit(5);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      std::map<int, uint64_t> previous;  // by player, the epoch it had before the current one
      for (int64_t i = 1;; i++) {
        const int n = t * kPlayersPerThread + static_cast<int>(rng() % kPlayersPerThread);
        auto e =
            lm->Acquire(bg, Token(t), Player(n), Holder(t), Holder(t), std::chrono::seconds(0));
        if (!e) {
          fprintf(stderr, "acquire: %s\n", e.error().Message().c_str());
          _exit(6);
        }
        Line(out, "a " + std::to_string(n) + " " + std::to_string(*e) + "\n");
        auto w = eng->ApplyBy(korvane::engine::Actor{Holder(t), Holder(t)}, Ref(n), SetN(i), *e,
                              std::nullopt);
        if (!w) {
          fprintf(stderr, "guarded write: %s\n", w.error().Message().c_str());
          _exit(7);
        }
        Line(out, "w " + std::to_string(n) + " " + std::to_string(w->version) + " " +
                      std::to_string(i) + "\n");
        // While the lease is held, an older epoch and epoch 0 are refused.
        for (uint64_t stale : {previous.contains(n) ? previous[n] : uint64_t{0}, uint64_t{0}}) {
          if (stale >= *e) continue;
          auto r = eng->ApplyBy(korvane::engine::Actor{}, Ref(n), SetN(-1), stale, std::nullopt);
          if (r) Line(out, "stale " + std::to_string(n) + " " + std::to_string(stale) + "\n");
          if (!r && !korvane::dberr::Is(r.error(), "STALE_EPOCH") &&
              !korvane::dberr::Is(r.error(), "PLAYER_ONLINE")) {
            fprintf(stderr, "stale write: %s\n", r.error().Message().c_str());
            _exit(8);
          }
        }
        previous[n] = *e;
        if (rng() % 4 == 0) continue;  // keeps the lease; the next acquisition takes it back
        auto r = lm->Release(Token(t), Player(n), Holder(t), *e);
        if (!r || !*r) {
          fprintf(stderr, "release failed\n");
          _exit(9);
        }
        Line(out, "r " + std::to_string(n) + " " + std::to_string(*e) + "\n");
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

struct Acked {
  uint64_t version = 0;
  int64_t n = 0;
};

}  // namespace

int LeaseCrashLoop(const std::string& dir, int cycles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::map<uint64_t, int> epochs;    // every epoch printed, with its player
  std::map<int, uint64_t> released;  // by player, the epoch of its last printed release
  std::map<int, Acked> acked;        // by player, the latest acknowledged write
  std::map<int, uint64_t> acquired;  // by player, the epoch of its last printed acquisition
  std::map<int, uint64_t> before;    // by player, its epoch before that one
  uint64_t top = 0;
  int64_t acquisitions = 0, writes = 0, checked = 0, reused = 0, below = 0, undone = 0, lost = 0,
          stale = 0, revoked = 0;
  std::filesystem::create_directories(dir);
  for (int c = 0; c < cycles; c++) {
    std::string printed;
    if (!RunChildAndKill([&](int fd) { Child(dir, fd); },
                         std::chrono::microseconds(50000 + rng() % 500000), c, printed)) {
      return 1;
    }
    std::istringstream in(printed);
    std::string kind;
    while (in >> kind) {
      int n;
      uint64_t a, b = 0;
      if (!(in >> n >> a)) break;  // a line cut by the kill
      if (kind == "w" && !(in >> b)) break;
      if (kind == "a") {
        acquisitions++;
        auto [it, fresh] = epochs.try_emplace(a, n);
        // Only a holder taking back a lease it still holds gets its epoch again.
        if (!fresh && (it->second != n || released[n] == a)) {
          reused++;
          fprintf(stderr, "cycle %d: epoch %llu handed out again for player %d\n", c,
                  static_cast<unsigned long long>(a), n);
        }
        top = std::max(top, a);
        if (acquired.contains(n) && acquired[n] != a) before[n] = acquired[n];
        acquired[n] = a;
      } else if (kind == "r") {
        released[n] = a;
      } else if (kind == "w") {
        Acked& x = acked[n];
        x = Acked{a, static_cast<int64_t>(b)};
        writes++;
      } else if (kind == "stale") {
        stale++;
        fprintf(stderr, "cycle %d: player %d accepted a write with the old epoch %llu\n", c, n,
                static_cast<unsigned long long>(a));
      }
    }

    bench::OpenEngine o;
    if (!OpenEngine(dir, &o)) return 1;
    for (const auto& [n, e] : released) {
      lease::Owned own = o.leases->Owner(Player(n));
      // Free now, or held under a later epoch.
      if (own.IsOwned && own.Epoch <= e) {
        undone++;
        fprintf(stderr, "cycle %d: player %d's release of epoch %llu was undone\n", c, n,
                static_cast<unsigned long long>(e));
      }
    }
    for (const auto& [n, e] : acquired) {
      // Released, taken back or acquired again since: the stored epoch only grows from e.
      uint64_t stored = 0;
      if (auto v = o.db->Get(korvane::keys::Lease(PlayerBytes(n))); v && v->has_value()) {
        korvane::storage::v1::StoredLease rec;
        if (!korvane::storage::Decode(**v, rec)) stored = rec.epoch();
      }
      if (stored < e) {
        revoked++;
        fprintf(stderr, "cycle %d: player %d's acquisition at epoch %llu was undone (%llu)\n", c, n,
                static_cast<unsigned long long>(e), static_cast<unsigned long long>(stored));
      }
      if (!before.contains(n)) continue;
      auto w = o.eng->ApplyBy(korvane::engine::Actor{}, Ref(n), SetN(-1), before[n], std::nullopt);
      if (w || !korvane::dberr::Is(w.error(), "STALE_EPOCH")) {
        stale++;
        fprintf(stderr, "cycle %d: player %d accepted a write with its earlier epoch %llu: %s\n", c,
                n, static_cast<unsigned long long>(before[n]),
                w ? "accepted" : w.error().Message().c_str());
      }
    }
    for (const auto& [n, a] : acked) {
      auto r = o.eng->Get(Ref(n));
      checked++;
      if (!r || !r->has_value() || (*r)->version() < a.version ||
          ((*r)->version() == a.version && (*r)->fields().at("n").long_value() != a.n)) {
        lost++;
        fprintf(stderr, "cycle %d: player %d lost its acknowledged version %llu\n", c, n,
                static_cast<unsigned long long>(a.version));
      } else {
        acked[n] = Acked{(*r)->version(), (*r)->fields().at("n").long_value()};
      }
    }
    // A player no server uses: its epoch is a fresh one from the reserve.
    const int fresh = kThreads * kPlayersPerThread + 1;
    auto e = o.leases->Acquire(platform::sync::Context::Background(), lease::Caller::Server(),
                               Player(fresh), "checker", "checker", std::chrono::seconds(0));
    if (!e) {
      fprintf(stderr, "cycle %d: acquire: %s\n", c, e.error().Message().c_str());
      return 1;
    }
    if (*e <= top) {
      below++;
      fprintf(stderr, "cycle %d: epoch %llu handed out again (printed up to %llu)\n", c,
              static_cast<unsigned long long>(*e), static_cast<unsigned long long>(top));
    }
    if (epochs.contains(*e)) reused++;
    epochs.emplace(*e, fresh);
    top = std::max(top, *e);
    if (auto r = o.leases->Release(lease::Caller::Server(), Player(fresh), "checker", *e);
        !r || !*r) {
      return 1;
    }
    if (!o.Close()) return 1;
    if ((c + 1) % 25 == 0) {
      fprintf(stderr, "crash_loop: %d cycles, acquisitions %lld, epochs reused %lld, lost %lld\n",
              c + 1, static_cast<long long>(acquisitions), static_cast<long long>(reused),
              static_cast<long long>(lost));
    }
    if (reused + below + undone + revoked + lost + stale > 0) break;
  }
  printf(
      "leases: cycles %d, seed %llu, acquisitions %lld, guarded writes %lld, records checked "
      "%lld, epochs handed out twice %lld, epochs at or below one handed out before %lld, "
      "releases undone %lld, acquisitions undone %lld, writes lost %lld, stale epochs accepted "
      "%lld\n",
      cycles, static_cast<unsigned long long>(seed), static_cast<long long>(acquisitions),
      static_cast<long long>(writes), static_cast<long long>(checked),
      static_cast<long long>(reused), static_cast<long long>(below), static_cast<long long>(undone),
      static_cast<long long>(revoked), static_cast<long long>(lost), static_cast<long long>(stale));
  return reused + below + undone + revoked + lost + stale > 0 ? 1 : 0;
}
