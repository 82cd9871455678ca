/*
 * Creates, lists, revokes and authenticates tokens, held in the database and mirrored in a map in
 * memory. Load fills the map once, and from then on Admit answers from memory alone. Readers lock
 * the one shard of their thread, while a change to the map locks all shards. Create and Revoke
 * commit to the database before they touch the map, so a failed write leaves memory as it was. The
 * secret is stored as a SHA-256 digest, and its text leaves in the result of Create. Use times
 * gather in atomic counters until SaveLastUsed writes them out.
 */
#include "internal/auth/token_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "platform/text/text.h"

namespace korvane::auth {

namespace spb = ::korvane::storage::v1;
using dberr::Kind;
using platform::Unexpected;

namespace {

// A token text is the prefix, the id, an underscore and the secret: 4 + 16 + 1 + 43 = 64
// characters.
constexpr std::string_view kPrefix = "krv_";
// Eight random bytes in hex.
constexpr size_t kIDLen = 16;
// Base64 turns 32 bytes into 44 characters, the last of them padding, which is dropped.
constexpr size_t kSecretLen = 43;
using Digest = std::array<uint8_t, 32>;

// Malformed texts, unknown ids and wrong secrets share this answer, so a caller cannot tell which
// part failed.
Error Unauthenticated() {
  return dberr::New(Kind::Unauthenticated, "UNAUTHENTICATED", "missing or invalid token");
}

// SHA-256 on the caller's stack. EVP_Digest allocates a context per call and takes a reference
// on the shared digest object, a write by every caller of every thread; the direct functions do
// neither, at half the time for a secret's 43 bytes.
bool Sha256(std::string_view data, Digest& out) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  const bool ok = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, data.data(), data.size()) == 1 &&
                  SHA256_Final(out.data(), &ctx) == 1;
#pragma GCC diagnostic pop
  // The context can still hold bytes of the secret. OPENSSL_cleanse is used because a plain memset
  // of a dying variable may be optimised away.
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return ok;
}

// Compares in time independent of where the digests differ: the OR of the XORs of their words.
bool SameDigest(const Digest& a, const Digest& b) {
  uint64_t diff = 0;
  // Four words of 8 bytes cover the 32. There is no early exit, and memcpy avoids unaligned reads.
  for (size_t i = 0; i < a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

Error RandomBytes(uint8_t* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    return platform::errors::New("auth: the secure random source failed");
  }
  return {};
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks a continuation: the
// two bytes C3 A9 count as one character. Invalid input does no harm, as each byte is judged
// alone.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

pb::Token ToToken(const spb::StoredToken& t, int64_t used_ms) {
  pb::Token out;
  out.set_id(t.id());
  out.set_name(t.name());
  out.set_role(t.role());
  out.set_created_at(t.created_at_ms());
  *out.mutable_grants() = t.grants();
  out.set_rate_limit(t.rate_limit());
  // The counter runs ahead of the stored record between two saves, so the later of both is
  // reported.
  out.set_last_used_at(std::max(t.last_used_at_ms(), used_ms));
  return out;
}

}  // namespace

void PrintTo(const CreatedToken& t, std::ostream* os) {
  *os << "token " << t.token.id() << " (text withheld)";
}

Store::Store(storage::DB* db, std::function<int64_t()> now_ms)
    : db_(db), now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>(SystemNowMillis)) {}

// Builds what the map holds for one token. The counter is one object shared by the entry and all
// its principals, so a Touch through any of them shows up in List and SaveLastUsed.
Store::Entry Store::MakeEntry(std::shared_ptr<const spb::StoredToken> stored, int64_t used_ms) {
  Entry e;
  e.used = std::make_shared<std::atomic<int64_t>>(used_ms);
  Principal p;
  p.token_id = stored->id();
  p.name = stored->name();
  p.role = stored->role();
  p.rate_limit = stored->rate_limit();
  p.grants = std::make_shared<const std::vector<pb::Grant>>(stored->grants().begin(),
                                                            stored->grants().end());
  p.used = e.used;
  // A separate object per slot, not one pointer copied: threads of different shards then count
  // references in different memory.
  for (auto& slot : e.principals) slot = std::make_shared<const Principal>(p);
  e.stored = std::move(stored);
  return e;
}

// Numbers threads in the order of their first call and wraps at kSlots; a thread keeps its slot
// for life.
size_t Store::ThisSlot() {
  static std::atomic<size_t> next{0};
  // Relaxed: the counter only spreads threads over the shards.
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

// A reader holds one shard, so a writer must hold them all to shut readers out. Locking in one
// fixed order keeps two writers from deadlocking. The lock must not be nested on one thread.
Store::WriteLock::WriteLock(const Store& s) : s_(s) {
  for (const Shard& sh : s_.shards_) sh.mu.lock();
}

Store::WriteLock::~WriteLock() {
  for (auto it = s_.shards_.rbegin(); it != s_.shards_.rend(); ++it) it->mu.unlock();
}

Result<std::unique_ptr<Store>> Store::Load(storage::DB* db, std::function<int64_t()> now_ms) {
  std::unique_ptr<Store> s(new Store(db, std::move(now_ms)));
  const std::string start = keys::TokenPrefix();
  // The single byte after kTokens sorts behind all keys that begin with the kTokens byte, so it
  // closes the range.
  const std::string end(1, static_cast<char>(keys::kTokens + 1));
  Result<std::vector<storage::KV>> kvs = db->Scan(start, end, 0);
  if (!kvs) return Unexpected(kvs.error());
  for (const storage::KV& kv : *kvs) {
    auto t = std::make_shared<spb::StoredToken>();
    // One record that cannot be decoded fails the whole load, so a token is not lost unnoticed.
    if (Error err = storage::Decode(kv.value, *t); err) {
      return Unexpected(
          platform::errors::Wrapf(err, "auth: token %s", platform::text::Quote(kv.key).c_str()));
    }
    // Registered under its key: a record whose id differs would otherwise be revoked under a
    // key that does not exist and come back at the next start.
    if (std::string_view(kv.key).substr(start.size()) != t->id()) {
      return Unexpected(platform::errors::Newf("auth: token %s: id %s does not match its key",
                                               platform::text::Quote(kv.key).c_str(),
                                               platform::text::Quote(t->id()).c_str()));
    }
    // The time and the id are taken out first because t is moved away in the last step. No lock is
    // needed, since no other thread has the store yet.
    const int64_t used = t->last_used_at_ms();
    std::string id = t->id();
    s->tokens_[std::move(id)] = MakeEntry(std::move(t), used);
  }
  return s;
}

bool Store::Empty() const {
  // One shard is enough, because a writer must hold every shard to change the map.
  std::shared_lock lock(ReadMutex());
  return tokens_.empty();
}

bool Store::Exists(std::string_view id) const {
  std::shared_lock lock(ReadMutex());
  return tokens_.contains(id);
}

Result<CreatedToken> Store::Create(std::string_view name, pb::Role role) {
  TokenSpec spec;
  spec.name = std::string(name);
  spec.role = role;
  return CreateSpec(spec);
}

Result<CreatedToken> Store::CreateSpec(const TokenSpec& spec) {
  // The trimmed name is what gets counted and stored, so a name of blanks counts 0 and is refused.
  const std::string_view name = platform::text::TrimSpace(spec.name);
  const size_t runes = CountRunes(name);
  if (runes < 1 || runes > kMaxTokenName) {
    return Unexpected(
        dberr::New(Kind::InvalidArgument, "INVALID_NAME", "token name must be 1-64 characters"));
  }
  // Stored names are protobuf strings, which must be UTF-8 to decode again at the next start.
  if (!platform::text::ValidUTF8(name)) {
    return Unexpected(
        dberr::New(Kind::InvalidArgument, "INVALID_NAME", "token name must be valid UTF-8"));
  }
  if (spec.role < pb::ROLE_ADMIN || spec.role > pb::ROLE_PROXY) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                                 "role must be ADMIN, SERVER, READ_ONLY, API or PROXY"));
  }
  std::vector<const pb::Grant*> given;
  given.reserve(spec.grants.size());
  // The pointers refer to the caller's spec, which outlives their use in this call.
  for (const pb::Grant& g : spec.grants) given.push_back(&g);
  Result<std::vector<pb::Grant>> grants = NormalizeGrants(spec.role, given);
  if (!grants) return Unexpected(grants.error());
  if (spec.rate_limit > kMaxRateLimit) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "rate limit must be at most %u requests per second",
                                 kMaxRateLimit));
  }
  uint32_t rate = spec.rate_limit;
  // Zero means unlimited for a principal, so an API token without a rate gets the default; other
  // roles keep 0.
  if (rate == 0 && spec.role == pb::ROLE_API) rate = kDefaultAPIRateLimit;

  std::array<uint8_t, 8> id_bytes;
  std::array<uint8_t, 32> secret_bytes;
  if (Error err = RandomBytes(id_bytes.data(), id_bytes.size()); err) return Unexpected(err);
  if (Error err = RandomBytes(secret_bytes.data(), secret_bytes.size()); err) {
    return Unexpected(err);
  }
  const std::string id = platform::text::Hex(
      std::string_view(reinterpret_cast<const char*>(id_bytes.data()), id_bytes.size()));
  std::string secret = platform::text::Base64Encode(secret_bytes, /*url=*/true);
  secret.resize(kSecretLen);  // drops the one padding character of 32 bytes
  OPENSSL_cleanse(secret_bytes.data(), secret_bytes.size());
  Digest digest;
  // The digest covers the 43 characters of text, not the 32 raw bytes, because Admit hashes the
  // text as presented.
  if (!Sha256(secret, digest)) return Unexpected(platform::errors::New("auth: SHA-256 failed"));

  auto t = std::make_shared<spb::StoredToken>();
  t->set_id(id);
  t->set_name(std::string(name));
  t->set_role(spec.role);
  t->set_secret_sha256(digest.data(), digest.size());
  t->set_created_at_ms(now_ms_());
  for (pb::Grant& g : *grants) *t->add_grants() = std::move(g);
  t->set_rate_limit(rate);
  t->set_last_used_at_ms(0);

  Result<std::string> value = storage::Encode(*t);
  if (!value) return Unexpected(value.error());
  storage::Batch batch = db_->NewBatch();
  batch.Set(keys::Token(id), *value);
  // Nothing is in the map yet, so a failed commit leaves no token that works now and is gone after
  // a restart.
  if (Error err = batch.Commit(); err) {
    return Unexpected(platform::errors::Wrap(err, "auth: store token"));
  }

  CreatedToken out;
  // Must come before t is moved into the entry below.
  out.token = ToToken(*t, 0);
  // Reserving the full length keeps the appends from reallocating, which would leave a piece of
  // the secret in freed memory.
  out.text.reserve(kPrefix.size() + kIDLen + 1 + kSecretLen);
  out.text.append(kPrefix).append(id).append("_").append(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  // Built before the lock is taken, so that readers do not wait for its allocations.
  Entry entry = MakeEntry(std::move(t), 0);
  {
    WriteLock lock(*this);
    tokens_[id] = std::move(entry);
  }
  return out;
}

Result<bool> Store::Revoke(std::string_view id) {
  // Held across the commit, so that SaveLastUsed cannot write the record back between its deletion
  // and the erase. An unknown id returns false and is not an error.
  WriteLock lock(*this);
  auto it = tokens_.find(id);
  if (it == tokens_.end()) return false;
  storage::Batch batch = db_->NewBatch();
  batch.Delete(keys::Token(id));
  if (Error err = batch.Commit(); err) {
    return Unexpected(platform::errors::Wrap(err, "auth: revoke token"));
  }
  // Principals already handed out stay valid through their shared pointers; later lookups no
  // longer find the token.
  tokens_.erase(it);
  return true;
}

std::vector<pb::Token> Store::List() const {
  std::vector<pb::Token> out;
  {
    std::shared_lock lock(ReadMutex());
    out.reserve(tokens_.size());
    for (const auto& [id, e] : tokens_) {
      out.push_back(ToToken(*e.stored, e.used->load(std::memory_order_relaxed)));
    }
  }
  // Sorted after the lock is released. The id breaks ties between tokens created in the same
  // millisecond, so the order is repeatable.
  std::sort(out.begin(), out.end(), [](const pb::Token& a, const pb::Token& b) {
    if (a.created_at() != b.created_at()) return a.created_at() < b.created_at();
    return a.id() < b.id();
  });
  return out;
}

// Works in two steps under one lock: gather changed records into a batch, then swap them into the
// entries once the batch is committed.
Error Store::SaveLastUsed() {
  WriteLock lock(*this);
  storage::Batch batch = db_->NewBatch();
  std::vector<std::pair<Entry*, std::shared_ptr<const spb::StoredToken>>> replaced;
  for (auto& [id, e] : tokens_) {
    const int64_t used = e.used->load(std::memory_order_relaxed);
    if (used <= e.stored->last_used_at_ms()) continue;
    // The stored record is const and shared, so the new time goes into a copy.
    auto clone = std::make_shared<spb::StoredToken>(*e.stored);
    clone->set_last_used_at_ms(used);
    Result<std::string> value = storage::Encode(*clone);
    if (!value) {
      batch.Discard();
      return value.error();
    }
    batch.Set(keys::Token(id), *value);
    // The entry pointers stay good because the lock keeps the map from changing until the swap.
    replaced.emplace_back(&e, std::move(clone));
  }
  if (replaced.empty()) {
    batch.Discard();
    return {};
  }
  // These records differ from the stored ones in the time of last use alone, so losing this write
  // would cost no token.
  if (Error err = batch.CommitNoSync(); err) {
    return platform::errors::Wrap(err, "auth: save when tokens were last used");
  }
  // Done last, so that after a failed commit the counters are still ahead and the next call tries
  // the same tokens again.
  for (auto& [e, clone] : replaced) e->stored = std::move(clone);
  return {};
}

bool Store::Parse(std::string_view text, std::string_view* id, std::string_view* secret) {
  if (!text.starts_with(kPrefix)) return false;
  std::string_view rest = text.substr(kPrefix.size());
  // The first underscore is the separator: a hex id has none, while a URL-safe Base64 secret may
  // contain some. Both views point into text, and only their lengths are checked here.
  const size_t sep = rest.find('_');
  if (sep == std::string_view::npos) return false;
  *id = rest.substr(0, sep);
  *secret = rest.substr(sep + 1);
  return id->size() == kIDLen && secret->size() == kSecretLen;
}

Result<std::shared_ptr<const Principal>> Store::Admit(std::string_view text) const {
  std::string_view id, secret;
  if (!Parse(text, &id, &secret)) return Unexpected(Unauthenticated());
  // The stored digest is copied out under the lock, so that hashing and comparing run without
  // it; the principal is the token's own for this thread's shard.
  std::shared_ptr<const Principal> p;
  Digest want{};
  bool found = false;
  {
    const size_t slot = ThisSlot();
    std::shared_lock lock(shards_[slot].mu);
    if (auto it = tokens_.find(id); it != tokens_.end()) {
      const Entry& e = it->second;
      const std::string& digest = e.stored->secret_sha256();
      // A stored digest of another length counts as not found, which also keeps the copy within
      // want.
      found = digest.size() == want.size();
      if (found) std::copy(digest.begin(), digest.end(), want.begin());
      p = e.principals[slot];
    }
  }
  // Hashed whether or not the id is held, so that timing does not tell known ids apart.
  Digest got;
  if (!Sha256(secret, got)) return Unexpected(Unauthenticated());
  // The comparison stands first so that it also runs for an unknown id. found then refuses that id
  // whatever the comparison said, so a null p is not returned.
  if (!SameDigest(got, want) || !found) {
    return Unexpected(Unauthenticated());
  }
  return p;
}

Result<Principal> Store::Authenticate(std::string_view text) const {
  Result<std::shared_ptr<const Principal>> p = Admit(text);
  if (!p) return Unexpected(p.error());
  // Copies the principal for callers that want their own; the shared one stays unchanged.
  return **p;
}

}  // namespace korvane::auth
