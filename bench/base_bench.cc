// Figures for the engine's key hot paths: internal-key comparison through the comparer,
// decoding, separators and the chunk allocator. Prints nanoseconds per call; run by hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/bytealloc/bytealloc.h"

namespace {

using bench::Run;
using bench::sink;

using namespace varnel;

}  // namespace

// Builds one set of 1024 keys in three forms (plain, internal and encoded), then times each
// operation over them in turn. The lambdas share the index i by reference, so each benchmark goes
// on from where the last one stopped, and the mask 1023 wraps it because the count is a power of
// two.
int main() {
  const base::Comparer* c = base::DefaultComparer();
  // Keys shaped like the store's: a keyspace byte, a 16-byte id, a field name.
  std::vector<std::string> users;
  // The id is one letter repeated, picked by i % 7, so keys 0 and 7 share an id and differ only in
  // the field name. Lengths run from 24 to 27 bytes.
  for (int i = 0; i < 1024; i++) {
    std::string k = "\x02";
    k.append(16, static_cast<char>('a' + i % 7));
    k += "field_" + std::to_string(i);
    users.push_back(k);
  }
  std::vector<base::InternalKey> keys;
  std::vector<std::string> encoded;
  // Runs after users is complete, so no growth of that vector moves the strings while the keys are
  // built from them.
  for (size_t i = 0; i < users.size(); i++) {
    keys.push_back(base::MakeInternalKey(users[i], i, base::InternalKeyKind::kSet));
    std::string e;
    keys.back().AppendEncoded(&e);
    encoded.push_back(e);
  }

  size_t i = 0;
  Run("InternalCompare (default comparer)", [&] {
    // The partner index is 7i wrapped, so key 1 meets key 7. Only at 0 and 512 does a key meet
    // itself.
    i = (i + 1) & 1023;
    return static_cast<size_t>(base::InternalCompare(c->Compare, keys[i], keys[(i * 7) & 1023]) +
                               1);
  });
  Run("InternalCompare (equal user keys)", [&] {
    i = (i + 1) & 1023;
    // With the user keys equal, the trailers must decide. Adding 256 leaves the low eight bits of
    // the trailer as they are.
    base::InternalKey other{keys[i].user_key, keys[i].trailer + 256};
    return static_cast<size_t>(base::InternalCompare(c->Compare, keys[i], other) + 1);
  });
  Run("InternalCompare (BytewiseCompare)", [&] {
    i = (i + 1) & 1023;
    return static_cast<size_t>(
        base::InternalCompare(base::BytewiseCompare, keys[i], keys[(i * 7) & 1023]) + 1);
  });
  Run("Compare (default comparer)", [&] {
    i = (i + 1) & 1023;
    return static_cast<size_t>(c->Compare(users[i], users[(i * 7) & 1023]) + 1);
  });
  Run("AbbreviatedKey (default comparer)", [&] {
    i = (i + 1) & 1023;
    return static_cast<size_t>(c->AbbreviatedKey(users[i]));
  });
  Run("AbbreviatedKey (3-byte key)", [&] {
    i = (i + 1) & 1023;
    // Bytes 15 to 17 are the last two id letters and the "f" of the field name, such as "aaf" for
    // key 0.
    return static_cast<size_t>(c->AbbreviatedKey(std::string_view(users[i]).substr(15, 3)));
  });
  Run("DecodeInternalKey", [&] {
    i = (i + 1) & 1023;
    return base::DecodeInternalKey(encoded[i]).trailer;
  });
  Run("sort 1024 internal keys", [&] {
    // A fresh copy each time, since sorting in place would leave later calls sorted input. The
    // figure therefore includes the copy, and is for the whole sort.
    std::vector<base::InternalKey> v = keys;
    std::sort(v.begin(), v.end(), [&](const base::InternalKey& a, const base::InternalKey& b) {
      return base::InternalCompare(c->Compare, a, b) < 0;
    });
    return v.size();
  });
  std::string buf;
  Run("Separator (default comparer)", [&] {
    i = (i + 1) & 1023;
    buf.clear();
    c->Separator(&buf, users[i], users[(i + 1) & 1023]);
    return buf.size();
  });
  bytealloc::A a;
  size_t n = 0;
  Run("bytealloc Copy of a 30-byte key", [&] {
    // Resetting every 100000 copies bounds the allocator's growth to about 2.7 MB of key bytes. No
    // copy is used after its own call.
    if (++n % 100000 == 0) a.Reset();
    return a.Copy(users[n & 1023]).size();
  });
  return 0;
}
