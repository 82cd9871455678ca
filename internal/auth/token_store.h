// The access tokens of the server: an in-memory map loaded at start and mirrored in keyspace
// 04 of the store.
//
// A token text is "krv_", the token id (16 lower-case hex digits), "_", and a secret of 43
// URL-safe base64 characters (32 random bytes). The secret is shown once, in the result of its
// creation; the store keeps only the SHA-256 of the secret's text, and never logs it or puts it
// in an error.
//
// Creation and revocation commit synced: a token acknowledged is durable. Use of a token moves
// an in-memory counter at most once a second; SaveLastUsed writes the moved ones unsynced, so a
// crash loses at most the uses since the last save.
//
// Thread-safety: safe for concurrent use. The map is guarded by a reader/writer lock split in
// kSlots shards: a reader takes its thread's shard, a writer all of them. Authenticate, Admit,
// List, Exists and Empty read; Revoke and SaveLastUsed hold the write side across their
// commits, so a revocation and a save never interleave. Each token keeps one shared principal
// per shard, so that threads admitting calls of one token do not count references on one
// shared word. db must outlive the store.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/auth/gate.h"
#include "internal/auth/principal.h"
#include "internal/storage/db.h"
#include "internal/storage/storagepb/storage.pb.h"
#include "korvane/v1/admin.pb.h"
#include "platform/sync/sync.h"

namespace korvane::auth {

inline constexpr int kMaxTokenName = 64;
inline constexpr uint32_t kMaxRateLimit = 100000;
inline constexpr uint32_t kDefaultAPIRateLimit = 20;

// A request to create a token.
struct TokenSpec {
  std::string name;
  pb::Role role = pb::ROLE_UNSPECIFIED;
  std::vector<pb::Grant> grants;
  uint32_t rate_limit = 0;  // 0: unlimited, except API tokens, which get 20
};

// A created token and its text, the only copy of the secret.
struct CreatedToken {
  pb::Token token;
  std::string text;
};
// Prints the token's id only, so that a failing test never shows the secret.
void PrintTo(const CreatedToken& t, std::ostream* os);

class Store final : public TokenAuthenticator {
 public:
  // Reads every stored token. now_ms is the wall clock of creation times and token use (empty:
  // the system clock).
  static Result<std::unique_ptr<Store>> Load(storage::DB* db, std::function<int64_t()> now_ms = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // True when no token is held (start-up then creates the first admin token).
  bool Empty() const;
  // Whether a token with this id is held (streams end when their token goes).
  bool Exists(std::string_view id) const;

  // Creates, persists (synced) and registers a token. Refusals are client errors: the name (1-64
  // characters after trimming white space), the role, the grants, the rate limit.
  Result<CreatedToken> CreateSpec(const TokenSpec& spec);
  // The same without grants and with rate limit 0.
  Result<CreatedToken> Create(std::string_view name, pb::Role role);
  // Deletes the token (synced); false when it was not held.
  Result<bool> Revoke(std::string_view id);
  // Every token, by creation time, then id; last use is the newer of the saved and the
  // in-memory one.
  std::vector<pb::Token> List() const;
  // Writes the tokens whose last use moved since they were saved, in one unsynced batch.
  [[nodiscard]] Error SaveLastUsed();

  // The principal of a token text; every failure is kind Unauthenticated "missing or invalid
  // token". The secret's digest is computed and compared in constant time whether or not the id
  // is known.
  Result<Principal> Authenticate(std::string_view text) const override;
  // The same without a copy: the token's own principal for the calling thread's shard.
  Result<std::shared_ptr<const Principal>> Admit(std::string_view text) const override;

  // Splits a token text into id and secret: "krv_", 16 bytes, "_", 43 bytes (the secret may
  // itself hold "_"). Characters are not checked further.
  static bool Parse(std::string_view text, std::string_view* id, std::string_view* secret);

 private:
  static constexpr size_t kSlots = 32;

  struct Entry {
    std::shared_ptr<const storage::v1::StoredToken> stored;
    std::shared_ptr<std::atomic<int64_t>> used;  // newest use, Unix ms; shared with principals
    // The same principal once per shard, each with a reference count of its own.
    std::array<std::shared_ptr<const Principal>, kSlots> principals;
  };
  struct alignas(64) Shard {
    mutable platform::sync::RWMutex mu;
  };
  // The write side: every shard, in order.
  class WriteLock {
   public:
    explicit WriteLock(const Store& s);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    const Store& s_;
  };

  Store(storage::DB* db, std::function<int64_t()> now_ms);
  static Entry MakeEntry(std::shared_ptr<const storage::v1::StoredToken> stored, int64_t used_ms);
  // The calling thread's shard, handed out round robin on a thread's first call.
  static size_t ThisSlot();
  platform::sync::RWMutex& ReadMutex() const { return shards_[ThisSlot()].mu; }

  storage::DB* const db_;
  const std::function<int64_t()> now_ms_;
  std::array<Shard, kSlots> shards_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> tokens_;
};

}  // namespace korvane::auth
