// 32 KiB data blocks of 16-byte keys and 100-byte values in the row and the columnar format:
// encode throughput, SeekGE, full forward and backward scans, block size; beside LevelDB's
// own block path through its public table API (a table of one data block, same keys), timed
// in the same run.
#include <leveldb/cache.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/colblk/data_block_iter.h"
#include "varnel/sstable/rowblk/iter.h"
#include "varnel/sstable/rowblk/writer.h"

namespace {

using namespace varnel;

constexpr size_t kBlockSize = 32 << 10;
constexpr size_t kValueSize = 100;

// The best of seven rounds, in nanoseconds per call of fn.
template <typename Fn>
double Best(Fn fn, double min_secs = 0.05) {
  using Clock = std::chrono::steady_clock;
  size_t iters = 1;
  // Doubles the count until one round takes longer than min_secs, so that the two clock reads
  // weigh little. A call of 1 us passes 0.05 s at 65536 iterations (about 66 ms), as 32768 take
  // only about 33 ms.
  for (;;) {
    auto start = Clock::now();
    for (size_t i = 0; i < iters; ++i) bench::sink = fn();
    if (std::chrono::duration<double>(Clock::now() - start).count() > min_secs) break;
    iters *= 2;
  }
  double best = 1e300;
  for (int round = 0; round < 7; round++) {
    auto start = Clock::now();
    for (size_t i = 0; i < iters; ++i) bench::sink = fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best * 1e9 / iters;
}

// One printed row. The Print calls fill it by position, so the order of the fields must match
// those brace lists.
struct Figures {
  const char* name;
  double encode_mbps;
  double seek_ns;
  double fwd_ns_per_key;
  double bwd_ns_per_key;
  size_t block_size;
  size_t keys;
};

void Print(const Figures& f) {
  std::printf("%-22s %10.1f %10.1f %10.2f %10.2f %10zu %6zu\n", f.name, f.encode_mbps, f.seek_ns,
              f.fwd_ns_per_key, f.bwd_ns_per_key, f.block_size, f.keys);
}

// Collects the table in memory, so the encode time holds no disk writes. The caller moves out away
// once the builder has finished.
class StringSink : public leveldb::WritableFile {
 public:
  leveldb::Status Append(const leveldb::Slice& d) override {
    out.append(d.data(), d.size());
    return {};
  }
  leveldb::Status Close() override { return {}; }
  leveldb::Status Flush() override { return {}; }
  leveldb::Status Sync() override { return {}; }
  std::string out;
};

// Serves reads straight from its own string and leaves the scratch buffer unused. The slices point
// into s_, so the source must outlive the table and its iterators.
class StringSource : public leveldb::RandomAccessFile {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char*) const override {
    // An offset equal to the size passes and gives an empty slice; a longer read is cut at the
    // end. With 100 bytes held, 50 asked for at offset 80 give 20.
    if (offset > s_.size()) return leveldb::Status::IOError("read past end");
    *result = leveldb::Slice(s_.data() + offset, std::min(n, s_.size() - offset));
    return {};
  }

 private:
  std::string s_;
};

}  // namespace

// The row writer decides n first; then each format encodes, seeks and scans the same keys and
// value and prints one row. A table or block that fails to open ends the run with status 1.
int main() {
  std::mt19937_64 rng(1);
  // Sorted distinct 16-byte keys: a shared 8-byte prefix and a big-endian counter with gaps,
  // as table keys of one stretch look.
  std::vector<std::string> keys;
  uint64_t k = 1000;
  for (int i = 0; i < 4000; i++) {
    // The step is 1 to 7, never 0, so the keys are strictly increasing, as the table builder
    // demands.
    k += 1 + rng() % 7;
    char buf[17];
    // Zero padding makes byte order equal numeric order: 1003 becomes user000000001003. Four
    // letters, 12 digits and the terminating NUL fill buf exactly.
    std::snprintf(buf, sizeof buf, "user%012llu", static_cast<unsigned long long>(k));
    keys.emplace_back(buf, 16);
  }
  std::string value(kValueSize, '\0');
  for (auto& c : value) c = static_cast<char>('a' + rng() % 26);

  // How many keys fill a 32 KiB row block; all three formats then hold that many.
  size_t n = 0;
  {
    sstable::rowblk::Writer w;
    w.restart_interval = 16;
    // Reserves 127 bytes for the next entry (16 + 8 + 100 + 3), so a key is added only while the
    // estimate is at most 32641.
    while (n < keys.size() && w.EstimatedSize() + 16 + 8 + kValueSize + 3 <= kBlockSize) {
      if (w.Add(base::MakeInternalKey(keys[n], n + 1, base::InternalKeyKind::kSet), value)) break;
      n++;
    }
  }
  // Drops the unused keys, because the LevelDB loop below walks the whole vector instead of
  // counting to n.
  keys.resize(n);
  // Counts user keys and values alone, in units of 10^6 bytes, so every format is credited with
  // the same input. With 280 keys it is 0.03248, and an encode of 10000 ns would print as 3248
  // MB/s.
  const double input_mb = n * (16.0 + kValueSize) / 1e6;
  std::vector<std::string> seeks;
  // Every target is a stored key, so a seek always has an entry to land on and the lambdas use the
  // result without a check. The count is a power of two, which lets & 1023 wrap the index.
  for (int i = 0; i < 1024; i++) seeks.push_back(keys[rng() % n]);

  std::printf("%zu keys of 16 bytes, %zu-byte values, blocks of about %zu KiB\n", n, kValueSize,
              kBlockSize >> 10);
  std::printf("%-22s %10s %10s %10s %10s %10s %6s\n", "format", "enc MB/s", "SeekGE ns",
              "fwd ns/key", "bwd ns/key", "bytes", "keys");

  // LevelDB: a one-block table through its public table API.
  {
    leveldb::Options opts;
    opts.compression = leveldb::kNoCompression;
    opts.block_size = 1 << 20;  // one data block for all keys
    // The same restart interval as the row writer's, to keep the two row formats comparable.
    opts.block_restart_interval = 16;
    std::string file;
    double enc = Best([&] {
      StringSink sink;
      // A new builder per call: the encode figure includes the index and footer of a whole table,
      // not just its data block.
      leveldb::TableBuilder tb(opts, &sink);
      for (const auto& key : keys) tb.Add(key, value);
      (void)tb.Finish();
      file = std::move(sink.out);
      return file.size();
    });
    auto* src = new StringSource(file);
    leveldb::Table* table = nullptr;
    opts.block_cache = leveldb::NewLRUCache(8 << 20);
    if (!leveldb::Table::Open(opts, src, file.size(), &table).ok()) return 1;
    leveldb::ReadOptions ro;
    std::unique_ptr<leveldb::Iterator> it(table->NewIterator(ro));
    size_t si = 0;
    double seek = Best([&] {
      it->Seek(seeks[si++ & 1023]);
      return it->key().size();
    });
    double fwd = Best([&] {
      size_t c = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next()) c += it->value().size();
      return c;
    });
    double bwd = Best([&] {
      size_t c = 0;
      for (it->SeekToLast(); it->Valid(); it->Prev()) c += it->value().size();
      return c;
    });
    // The order matters: the iterator uses the table, and the table uses the source and the cache.
    // Table::Open takes ownership of neither, so both are deleted here, last.
    it.reset();
    delete table;
    delete src;
    delete opts.block_cache;
    // The data block's size: the file less index, meta-index, footer and their trailers.
    Print({"leveldb row block", input_mb / (enc / 1e9), seek, fwd / n, bwd / n, file.size(), n});
  }

  // Row block.
  {
    sstable::rowblk::Writer w;
    std::string block;
    double enc = Best([&] {
      w.Reset();
      // Set after each Reset, so no call depends on what Reset does to this field.
      w.restart_interval = 16;
      for (size_t i = 0; i < n; i++) {
        (void)w.Add(base::MakeInternalKey(keys[i], i + 1, base::InternalKeyKind::kSet), value);
      }
      std::string_view b = w.Finish();
      // b owns no bytes, so the block is copied out for the iterator to read later. This copy is
      // part of every timed encode.
      block.assign(b);
      return b.size();
    });
    sstable::rowblk::Iter it;
    if (it.Init(base::DefaultComparer(), block, {})) return 1;
    size_t si = 0;
    double seek = Best([&] {
      auto* kv = it.SeekGE(seeks[si++ & 1023]);
      return kv->k.user_key.size();
    });
    double fwd = Best([&] {
      size_t c = 0;
      for (auto* kv = it.First(); kv != nullptr; kv = it.Next()) c += kv->InPlaceValue().size();
      return c;
    });
    double bwd = Best([&] {
      size_t c = 0;
      for (auto* kv = it.Last(); kv != nullptr; kv = it.Prev()) c += kv->InPlaceValue().size();
      return c;
    });
    Print({"row block", input_mb / (enc / 1e9), seek, fwd / n, bwd / n, block.size(), n});
  }

  // Columnar block, default key schema with bundles of 16.
  {
    using namespace sstable::colblk;
    // Passed by address to the encoder, the metadata and the iterator; declared ahead of them, it
    // is destroyed after them.
    KeySchema schema = DefaultKeySchema(base::DefaultComparer(), 16);
    DataBlockEncoder enc;
    enc.Init(&schema);
    AlignedBuf block;
    double enc_ns = Best([&] {
      enc.Reset();
      for (size_t i = 0; i < n; i++) {
        // Has to come before the Add of the same key, which takes the comparison as an argument.
        KeyComparison kc = enc.GetKeyWriter()->ComparePrev(keys[i]);
        enc.Add(base::MakeInternalKey(keys[i], i + 1, base::InternalKeyKind::kSet), value, 0, kc,
                false);
      }
      auto [b, last] = enc.Finish(enc.Rows(), enc.Size());
      // The input never changes, so the size differs only on the first call, and later calls skip
      // the copy. Unlike the row block's, this encode time is therefore almost free of copying.
      if (block.size() != b.size()) {
        block.ResizeZeroed(b.size());
        std::memcpy(block.data(), b.data(), b.size());
      }
      return b.size();
    });
    DataBlockMetadata md;
    // Done once, outside the timed lambdas, so the seek and scan figures cover the iterator's work
    // alone. md and block must stay alive while it is in use.
    if (InitDataBlockMetadata(&schema, &md, block.view())) return 1;
    DataBlockIter it;
    it.InitOnce(&schema, base::DefaultComparer(), nullptr);
    it.InitMetadata(&md, {});
    size_t si = 0;
    double seek = Best([&] {
      auto* kv = it.SeekGE(seeks[si++ & 1023]);
      return kv->k.user_key.size();
    });
    double fwd = Best([&] {
      size_t c = 0;
      for (auto* kv = it.First(); kv != nullptr; kv = it.Next()) c += kv->InPlaceValue().size();
      return c;
    });
    double bwd = Best([&] {
      size_t c = 0;
      for (auto* kv = it.Last(); kv != nullptr; kv = it.Prev()) c += kv->InPlaceValue().size();
      return c;
    });
    Print({"columnar block", input_mb / (enc_ns / 1e9), seek, fwd / n, bwd / n, block.size(), n});
  }
  std::printf(
      "(leveldb bytes: the whole one-block table file; its keys carry no 8-byte trailer)\n");
  return 0;
}
