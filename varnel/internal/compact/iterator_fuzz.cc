// The compaction iterator over any sorted stream of point keys, as damaged tables may hold: it
// never stops the process, and what it yields is in strictly increasing internal-key order
// with at most one point entry per user key and snapshot stripe.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/varint.h"
#include "varnel/internal/compact/iterator.h"

namespace {

using varnel::base::InternalKeyKind;
using varnel::base::InternalKV;

struct Entry {
  std::string key, value;
  varnel::base::InternalKeyTrailer trailer;
};

// Serves the entries by index through one shared kv_, so every move overwrites the key handed out
// before, and an iterator that failed to save its key would show it. The seeks ignore their key
// and go to either end.
class Points final : public varnel::base::InternalIterator {
 public:
  explicit Points(std::vector<Entry> e) : e_(std::move(e)) {}
  platform::Error Close() override { return {}; }
  void DebugTree(varnel::treeprinter::Node) override {}
  platform::Error Error() override { return {}; }
  InternalKV* First() override { return At(0); }
  // With no entries the index wraps to the largest size_t, which At treats as out of range and
  // answers with null.
  InternalKV* Last() override { return At(e_.size() - 1); }
  InternalKV* Next() override { return At(i_ + 1); }
  InternalKV* NextPrefix(std::string_view) override { return Next(); }
  InternalKV* Prev() override { return At(i_ - 1); }
  InternalKV* SeekGE(std::string_view, varnel::base::SeekGEFlags) override { return First(); }
  InternalKV* SeekLT(std::string_view, varnel::base::SeekLTFlags) override { return Last(); }
  InternalKV* SeekPrefixGE(std::string_view, std::string_view, varnel::base::SeekGEFlags) override {
    return First();
  }
  void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) override {}
  void SetContext(const varnel::base::Context*) override {}
  std::string String() override { return "points"; }

 private:
  InternalKV* At(size_t i) {
    // The index is kept even when it is out of range, so a step back from the first entry followed
    // by Next lands on the first entry again.
    i_ = i;
    if (i >= e_.size()) return nullptr;
    kv_.k = varnel::base::InternalKey{e_[i].key, e_[i].trailer};
    kv_.v = varnel::base::InternalValue::MakeInPlace(e_[i].value);
    return &kv_;
  }
  std::vector<Entry> e_;
  size_t i_ = 0;
  InternalKV kv_;
};

// Input: flags byte (bit 0 elide everything, bit 1 bottommost), snapshot count and that many
// one-byte snapshots, then entries of (key byte, kind byte, seq byte, value piece). Entries are
// sorted into internal-key order; equal keys stay, which the iterator must report.
void Run(fuzz::Input in) {
  const uint8_t flags = in.Byte();
  std::vector<varnel::base::SeqNum> snaps;
  // Gives at most three snapshots. They are sorted and stripped of duplicates below, so that the
  // stripes are well defined.
  for (int n = in.Byte() % 4; n > 0; n--) snaps.push_back(in.Byte());
  std::sort(snaps.begin(), snaps.end());
  snaps.erase(std::unique(snaps.begin(), snaps.end()), snaps.end());
  std::vector<Entry> entries;
  while (!in.empty() && entries.size() < 64) {
    Entry e;
    // Just four keys, a to d, so that several versions of one key are likely.
    e.key = std::string(1, char('a' + in.Byte() % 4));
    // Covers 0 to 24, including kinds that may not stand among point keys, such as LOGDATA and
    // RANGEDEL; these have to end in an error, not a panic.
    const InternalKeyKind kind = InternalKeyKind(in.Byte() % 25);
    e.trailer = varnel::base::MakeTrailer(in.Byte(), kind);
    e.value = std::string(in.Piece(16));
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    // The larger trailer comes first, which puts newer versions ahead of older ones.
    return a.trailer > b.trailer;
  });
  varnel::compact::IterConfig cfg;
  cfg.comparer = varnel::base::DefaultComparer();
  cfg.snapshots = varnel::compact::Snapshots(snaps);
  if (flags & 1) {
    cfg.tombstone_elision = varnel::compact::TombstoneElision::ElideEverything();
    cfg.range_key_elision = varnel::compact::TombstoneElision::ElideEverything();
  }
  cfg.is_bottommost_data_layer = flags & 2;
  // A separate copy for the checks below, as cfg is moved into the iterator.
  const varnel::compact::Snapshots stripes(snaps);
  // Without span inputs a range kind can only be a stored point key, so the iterator has to refuse
  // it.
  varnel::compact::Iter it(std::make_unique<Points>(std::move(entries)), nullptr, nullptr,
                           std::move(cfg));
  std::string prev_key;
  varnel::base::InternalKeyTrailer prev_trailer = 0;
  size_t prev_stripe = 0;
  bool first = true;
  for (InternalKV* kv = it.First(); kv != nullptr; kv = it.Next()) {
    const std::string key(kv->k.user_key);
    // Worked out from the yielded sequence number, which may have been zeroed. That happens only
    // in stripe 0, where 0 belongs as well, so the stripe comes out the same.
    const size_t stripe = stripes.IndexAndSeqNum(kv->SeqNum()).first;
    if (!first) {
      FUZZ_CHECK(prev_key < key || (prev_key == key && prev_trailer > kv->k.trailer));
      // Versions of one key must move to an older stripe each time; two in the same stripe would
      // mean that one should have been dropped.
      FUZZ_CHECK(prev_key != key || stripe < prev_stripe);
    }
    first = false;
    prev_key = key;
    prev_trailer = kv->k.trailer;
    prev_stripe = stripe;
  }
  (void)it.Close();
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  // Writes an entry in the order Run reads it. The key is stored as its distance from a, because
  // Run adds a back after taking the byte modulo 4.
  auto entry = [](char key, InternalKeyKind kind, uint8_t seq, std::string_view value) {
    std::string s;
    s += char(key - 'a');
    s += char(kind);
    s += char(seq);
    s += char(value.size());
    s += value;
    return s;
  };
  std::string sized;
  varnel::base::AppendUvarint(&sized, 2);
  // No flags and no snapshots: a SET over a DEL, then a MERGE over its base. The explicit length
  // keeps the zero bytes, which would otherwise end the literal.
  seeds.push_back(std::string("\x00\x00", 2) + entry('a', InternalKeyKind::kSet, 5, "x") +
                  entry('a', InternalKeyKind::kDelete, 3, "") +
                  entry('b', InternalKeyKind::kMerge, 7, "1") +
                  entry('b', InternalKeyKind::kSet, 4, "2"));
  // Both flags and one snapshot at 4. The SINGLEDEL at 5 and the DELSIZED at 6 lie above it and
  // their values below, so neither meets its partner within a stripe. The declared size 2 is one
  // key byte plus one value byte.
  seeds.push_back(
      std::string("\x03\x01\x04", 3) + entry('a', InternalKeyKind::kSingleDelete, 5, "") +
      entry('a', InternalKeyKind::kSet, 3, "y") + entry('a', InternalKeyKind::kSet, 2, "z") +
      entry('c', InternalKeyKind::kDeleteSized, 6, sized) +
      entry('c', InternalKeyKind::kSet, 2, "v"));
  // The RANGEDEL at 9 sorts ahead of the LOGDATA at 1, so the iteration ends on a range kind
  // stored among points.
  seeds.push_back(std::string("\x01\x00", 2) + entry('d', InternalKeyKind::kLogData, 1, "") +
                  entry('d', InternalKeyKind::kRangeDelete, 9, "e"));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(fuzz::Input(data, size));
  return 0;
}
