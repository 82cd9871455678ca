#include "internal/backup/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/backup/leftovers.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "platform/sync/processors.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace spb = ::korvane::storage::v1;
namespace pb = ::korvane::v1;
using platform::Unexpected;

constexpr int64_t kVerifyCache = 8 << 20;
constexpr int kVerifyThreads = 8;

// Decodes one entry's value by its keyspace; entries of keyspaces that hold no messages (index
// entries, meta values, hour marks, player entries) are only read.
Error DecodeEntry(std::string_view key, std::string_view value, Stats& st) {
  switch (key[0]) {
    case keys::kCatalog: {
      // A catalog entry that does not decode would stop the restored server at its start.
      if (key.size() >= 2 && key[1] == 'n') {
        spb::NamespaceDescriptor d;
        return storage::Decode(value, d);
      }
      if (key.size() >= 2 && key[1] == 'c') {
        spb::CollectionDescriptor d;
        return storage::Decode(value, d);
      }
      return Error();
    }
    case keys::kRecords: {
      spb::StoredRecord r;
      if (Error err = storage::Decode(value, r); err) return err;
      st.records++;
      return Error();
    }
    case keys::kTokens: {
      spb::StoredToken t;
      return storage::Decode(value, t);
    }
    case keys::kLeases: {
      spb::StoredLease l;
      return storage::Decode(value, l);
    }
    case keys::kTransactions: {
      // Outcomes only; the expiry index beside them holds no message.
      if (key.size() >= 2 && key[1] == 't') {
        spb::StoredTransaction t;
        return storage::Decode(value, t);
      }
      return Error();
    }
    case keys::kChanges:
      return storage::ChangeEntries(value, [](uint64_t, std::string_view change) {
        spb::StoredChange c;
        return storage::Decode(change, c);
      });
    case keys::kHistory: {
      spb::StoredHistory h;
      return storage::Decode(value, h);
    }
    case keys::kFields: {
      pb::Value v;
      return storage::Decode(value, v);
    }
    default:
      return Error();
  }
}

// Reads [start, end) in key order; pace runs before every 256th entry of the range.
Result<Stats> Scan(storage::DB& db, const std::optional<std::string>& start,
                   const std::optional<std::string>& end, const PaceFunc& pace,
                   const platform::sync::Context& ctx) {
  Stats st;
  // One walk without copies: the values are decoded where the engine holds them.
  Error err = db.ScanEach(start, end, [&](std::string_view key, std::string_view value) -> Error {
    if (st.entries % kVerifyPaceEvery == 0) {
      if (Error e = ctx.Err(); e) return e;
      if (pace) pace();
    }
    if (key.empty()) return errors::New("empty key");
    if (Error err = DecodeEntry(key, value, st); err) {
      return errors::Wrapf(err, "entry %s", platform::text::Hex(key).c_str());
    }
    st.entries++;
    return Error();
  });
  if (err) return Unexpected(err);
  return st;
}

// The same pass shared out over threads, in key ranges cut at table boundaries. The failure
// reported is the one of the lowest range, so the first bad entry in key order, as one thread
// would find it.
Result<Stats> SharedScan(storage::DB& db, const platform::sync::Context& ctx) {
  const int threads = std::min(platform::sync::ProcessorCount(), kVerifyThreads);
  if (threads <= 1) return Scan(db, std::nullopt, std::nullopt, {}, ctx);
  // More ranges than threads: tables are not all alike, and a thread done early takes the next.
  auto cuts = db.SplitKeys(threads * 4);
  if (!cuts) return Unexpected(cuts.error());
  if (cuts->empty()) return Scan(db, std::nullopt, std::nullopt, {}, ctx);
  const size_t n = cuts->size() + 1;
  std::vector<std::optional<Result<Stats>>> results(n);
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads && static_cast<size_t>(t) < n; t++) {
      pool.emplace_back([&] {
        // Relaxed: the counter only hands out indexes; the joins publish the results.
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
          std::optional<std::string> start, end;
          if (i > 0) start = (*cuts)[i - 1];
          if (i < cuts->size()) end = (*cuts)[i];
          results[i] = Scan(db, start, end, {}, ctx);
        }
      });
    }
  }
  Stats st;
  std::optional<Error> first;
  for (auto& r : results) {
    if (!*r) {
      // A later range's failure is known and superseded by the first.
      if (first) {
        (void)static_cast<bool>(r->error());
      } else {
        first = r->error();
      }
      continue;
    }
    st.entries += (*r)->entries;
    st.records += (*r)->records;
  }
  if (first) return Unexpected(*first);
  return st;
}

}  // namespace

Result<Stats> Verify(const std::string& dir, const PaceFunc& pace,
                     const platform::sync::Context& ctx) {
  storage::Options o;
  o.read_only = true;
  o.cache_bytes = kVerifyCache;
  auto db = storage::DB::Open(dir, o);
  if (!db) return Unexpected(db.error());
  // A paced pass holds its caller's CPU share, so it stays on the caller's thread.
  Result<Stats> st =
      pace ? Scan(**db, std::nullopt, std::nullopt, pace, ctx) : SharedScan(**db, ctx);
  Error close = (*db)->Close();
  if (!st) return st;
  if (close) return Unexpected(close);
  return st;
}

int RemoveStaleVerifyDirs(const std::string& dir, std::chrono::system_clock::time_point now,
                          std::chrono::seconds max_age) {
  const std::string_view prefix = kVerifyDirPrefix;
  return RemoveStaleEntries(dir, now, max_age, [&](std::string_view n, const struct stat& st) {
    // Both spellings: beside the backup, and in the temporary directory.
    return S_ISDIR(st.st_mode) && (n.starts_with(prefix) || n.starts_with(prefix.substr(1)));
  });
}

}  // namespace korvane::backup
