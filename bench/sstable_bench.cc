// One table of 1M keys (16-byte keys, 100-byte values, Snappy, a 10-bit bloom filter, 32 KiB
// blocks) written into memory by our columnar and row writers and by the two peer libraries'
// table writers, in one run; then each table read by its own reader through a warm block cache
// of the same size: point lookups (hits and misses), SeekGE at random keys, and a full scan.
// Writers and readers alternate run by run so all see the same load of a shared machine; each
// figure is the best of its runs. --busy=N measures everything twice, quiet and then beside N
// tasks that sleep and wake (bench/busy_load.h).
#include <leveldb/cache.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>
#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/busy_load.h"
#include "varnel/bloom/bloom.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/column_writer.h"
#include "varnel/sstable/iterator.h"
#include "varnel/sstable/leveldb_files_test.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/row_writer.h"

namespace {

using varnel::sstable::testutil::StringSink;
using varnel::sstable::testutil::StringSource;

constexpr int kKeys = 1000000;
constexpr int kKeyLen = 16;
constexpr int kValueLen = 100;
constexpr int kWriteRuns = 3;
constexpr int kReadRuns = 3;
constexpr int kLookups = 200000;                    // of each: hits, misses, seeks
constexpr int64_t kCacheSize = int64_t{512} << 20;  // holds every table whole

[[noreturn]] void Die(const char* what, const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", what, msg.c_str());
  std::exit(1);
}

// Appends to a string the caller owns, which must outlive the writer. The bytes are in place after
// each Write, so Finish and Abort have nothing left to do.
class MemWritable final : public varnel::objstorage::Writable {
 public:
  explicit MemWritable(std::string* out) : out_(out) {}
  platform::Error Write(std::string_view p) override {
    out_->append(p);
    return {};
  }
  platform::Error Finish() override { return {}; }
  void Abort() override {}

 private:
  std::string* out_;
};

// Serves reads from a string it refers to but does not own. The string must not be changed or
// destroyed while a reader is open; main keeps to this by finishing the writes of a phase before
// open, and closing before the next phase writes again.
class MemReadable final : public varnel::objstorage::Readable {
 public:
  explicit MemReadable(const std::string& data) : data_(data) {}
  platform::Error Close() override { return {}; }
  platform::Error ReadAt(varnel::base::Context*, std::span<char> p, int64_t offset) override {
    // The sign is tested first because a negative offset would turn into a huge value in the cast.
    // A read may end exactly at the end: with 100 bytes, 10 bytes at offset 90 pass and 11 fail.
    if (offset < 0 || static_cast<size_t>(offset) + p.size() > data_.size()) {
      return platform::errors::New("read past the end");
    }
    std::memcpy(p.data(), data_.data() + offset, p.size());
    return {};
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  std::unique_ptr<varnel::objstorage::ReadHandle> NewReadHandle(
      varnel::objstorage::ReadBeforeSize) override {
    return std::make_unique<varnel::objstorage::NoopReadHandle>(this);
  }

 private:
  const std::string& data_;
};

// Written keys are the even numbers; the odd ones between them are the misses.
std::string Key(int64_t n) {
  // Three letters and 13 zero-padded digits make exactly kKeyLen bytes, so byte order equals
  // numeric order, which the sorted writers depend on. 42 becomes key0000000000042.
  char buf[32];
  std::snprintf(buf, sizeof(buf), "key%013lld", static_cast<long long>(n));
  return std::string(buf, kKeyLen);
}

// Values compress about 2:1, like typical records.
std::string Value(int i) {
  std::string v(kValueLen, 'v');
  // Seeded from i alone, so each run writes the same values. With i + 1 the state for i = 0 is not
  // zero; a zero state would stay zero through the shifts and multiplications below. Only the
  // first 50 bytes get these letters, and the other 50 stay 'v'.
  uint64_t x = 0x9e3779b97f4a7c15ull * (i + 1);
  for (int j = 0; j < kValueLen / 2; j++) {
    x ^= x >> 13;
    x *= 0xff51afd7ed558ccdull;
    v[j] = static_cast<char>('a' + x % 26);
  }
  return v;
}

template <typename Fn>
double Seconds(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peer tables carry the same 8-byte trailer as ours (sequence number 1, SET).
std::string WithTrailer(const std::string& k) {
  std::string ik = k;
  // (1 << 8) | 1 is 257, stored low byte first as 1, 1 and six zeros, so a 16-byte key becomes 24
  // bytes. Since the trailer is the same on all keys, it does not change their order.
  const uint64_t trailer = (uint64_t{1} << 8) | 1;
  char buf[8];
  for (int i = 0; i < 8; i++) buf[i] = static_cast<char>(trailer >> (8 * i));
  ik.append(buf, 8);
  return ik;
}

// One table and its reader: each operation returns a checksum of what it saw, so that no work
// can be elided, and the counts are checked against what was written.
struct Contender {
  std::string name;
  std::string data;  // the file
  // The figures start at a value larger than any real time, so the first run replaces it through
  // std::min. Main sets them back at the start of each phase.
  double write_s = 1e300;
  double lookup_hit_ns = 1e300, lookup_miss_ns = 1e300, seek_ns = 1e300, scan_ns = 1e300;
  // The callbacks have a fixed order: write, then open, then lookup, seek and scan in any mix,
  // then close. After close, the contender can be written and opened again for the next phase.
  std::function<void()> write;
  std::function<void()> open;
  std::function<bool(const std::string& key)> lookup;  // found
  std::function<bool(const std::string& key)> seek;    // positioned
  std::function<int64_t()> scan;                       // keys seen
  std::function<void()> close;
};

}  // namespace

// With --write-only=N, only contender N (0: columnar, 1: row, 2, 3: the peers) writes, ten times,
// for profiling one writer; with --only=N, contender N alone writes and reads.
int main(int argc, char** argv) {
  using namespace varnel;
  // -1 means that no contender was picked.
  int write_only = -1, only = -1, busy_threads = 0;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--write-only=", 13) == 0) {
      write_only = std::atoi(argv[i] + 13);
    } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
      only = std::atoi(argv[i] + 7);
    } else if (std::strncmp(argv[i], "--busy=", 7) == 0) {
      busy_threads = std::atoi(argv[i] + 7);
    } else {
      std::fprintf(stderr, "usage: %s [--write-only=N | --only=N] [--busy=N]\n", argv[0]);
      return 2;
    }
  }
  bench::BusyLoad load(busy_threads);
  std::vector<std::string> keys, values;
  keys.reserve(kKeys);
  values.reserve(kKeys);
  for (int i = 0; i < kKeys; i++) {
    // Keys are made in ascending order, 0 to 1999998 in steps of two, because the table writers
    // take them in this order without sorting.
    keys.push_back(Key(2 * int64_t{i}));
    values.push_back(Value(i));
  }
  std::mt19937_64 rng(42);
  std::vector<std::string> hits, misses, seeks;
  for (int i = 0; i < kLookups; i++) {
    hits.push_back(keys[rng() % kKeys]);
    // An odd number from 1 to 1999999, so it cannot match a written key, yet nearly all of them
    // fall inside the table's key range, where the range alone cannot rule them out.
    misses.push_back(Key(2 * int64_t(rng() % kKeys) + 1));
    // Drawn from even and odd numbers alike, so about half the seeks land on an equal key and the
    // rest on the next one. 1999999 has no key after it, and its seek reports false.
    seeks.push_back(Key(rng() % (2 * int64_t{kKeys})));
  }
  // Raw key and value bytes in units of 10^6: 1000000 * 116 / 1e6 = 116. Trailers and compression
  // are left out, so the MB/s of all writers rest on the same amount of input.
  const double mb = double(kKeys) * (kKeyLen + kValueLen) / 1e6;
  bloom::FilterPolicy bloom(10);

  // Ours.
  auto our_writer = [&](std::string* out, sstable::TableFormat format, bool columnar) {
    // The parameters are captured by value because the returned closure outlives this call. The
    // keys, the values and the filter policy are captured by reference and live as long as main.
    return [&, out, format, columnar] {
      out->clear();
      // Room for the whole table up front, so that growing and copying the string is not part of
      // the timed write. On later runs clear() keeps the capacity in practice and this costs
      // nothing.
      out->reserve(160 << 20);
      sstable::WriterOptions o;
      o.table_format = format;
      o.block_size = 32 << 10;
      o.compression = sstable::block::CompressionProfileByName("Snappy");
      o.filter_policy = &bloom;
      std::unique_ptr<sstable::RawWriter> w;
      if (columnar) {
        w = std::make_unique<sstable::RawColumnWriter>(std::make_unique<MemWritable>(out),
                                                       o.EnsureDefaults(), nullptr);
      } else {
        w = std::make_unique<sstable::RawRowWriter>(std::make_unique<MemWritable>(out),
                                                    o.EnsureDefaults());
      }
      for (int i = 0; i < kKeys; i++) {
        if (platform::Error err = w->Add(
                base::MakeInternalKey(keys[i], 1, base::InternalKeyKind::kSet), values[i], false);
            err) {
          Die("add", err.Message());
        }
      }
      if (platform::Error err = w->Close(); err) Die("close", err.Message());
    };
  };
  // What one of our readers needs between open and close. The closures hold a plain pointer to it,
  // so it must outlive the contender's last call.
  struct OurState {
    std::unique_ptr<MemReadable> readable;
    cache::Cache* cache = nullptr;
    std::unique_ptr<cache::Handle> handle;
    std::unique_ptr<sstable::Reader> reader;
    std::unique_ptr<sstable::Iterator> point, iter;
    // Scratch space handed to each Value call and shared by lookups, seeks and scans, so a value
    // must be used before the next call.
    std::string buf;
  };
  // The closures keep a reference to c and the pointer st, so neither may move once bound.
  auto bind_ours = [&](Contender& c, OurState* st) {
    c.open = [&c, st, &bloom] {
      st->readable = std::make_unique<MemReadable>(c.data);
      st->cache = cache::Cache::New(kCacheSize);
      st->handle = std::make_unique<cache::Handle>(st->cache->NewHandle());
      sstable::ReaderOptions ro;
      ro.reader_options.cache = st->handle.get();
      ro.reader_options.file_num = base::DiskFileNum{1};
      ro.filters.emplace(bloom.Name(), &bloom);
      auto r = sstable::Reader::Open(nullptr, st->readable.get(), ro);
      if (!r) Die("open", r.error().Message());
      st->reader = std::move(*r);
      sstable::IterOptions po;
      // The largest 32-bit value, so that the size limit does not keep point lookups from using
      // the table's filter.
      po.filter_block_size_limit = 0xffffffffu;
      auto p = st->reader->NewPointIter(nullptr, std::move(po));
      if (!p) Die("iter", p.error().Message());
      st->point = std::move(*p);
      auto it = st->reader->NewIter({}, std::nullopt, std::nullopt);
      if (!it) Die("iter", it.error().Message());
      st->iter = std::move(*it);
    };
    c.lookup = [st](const std::string& key) {
      // The whole key is passed as the prefix, so the filter can reject a missing key without a
      // search in the data blocks.
      base::InternalKV* kv = st->point->SeekPrefixGE(key, key, base::kSeekGEFlagsNone);
      // A filter can let a missing key through, and the seek then stops at a larger key, so the
      // key itself has to be compared.
      if (kv == nullptr || kv->k.user_key != key) return false;
      auto v = kv->Value(&st->buf);
      // Fetching the value makes its cost part of the lookup. A failed fetch or a wrong length
      // counts as not found, which the check before the timed reads reports.
      return v && v->value.size() == kValueLen;
    };
    c.seek = [st](const std::string& key) {
      base::InternalKV* kv = st->iter->SeekGE(key, base::kSeekGEFlagsNone);
      if (kv == nullptr) return false;
      auto v = kv->Value(&st->buf);
      return v && v->value.size() == kValueLen;
    };
    c.scan = [st] {
      int64_t n = 0;
      for (base::InternalKV* kv = st->iter->First(); kv != nullptr; kv = st->iter->Next()) {
        auto v = kv->Value(&st->buf);
        // Only entries with a readable value of the right length count, so a damaged value shows
        // up as a wrong total just like a missing key.
        if (v && v->value.size() == kValueLen) n++;
      }
      return n;
    };
    c.close = [st] {
      // The iterators return null both at the end and on an error, so the loops above cannot tell
      // them apart. The error is looked for here, before the iterators go away.
      if (st->point->Error() || st->iter->Error()) Die("iter", "error");
      (void)st->point->Close();
      (void)st->iter->Close();
      // Torn down from user to provider: the iterators, the reader they came from, the cache
      // handle that reader uses, and last the reference to the cache.
      st->point.reset();
      st->iter.reset();
      (void)st->reader->Close();
      st->reader.reset();
      st->handle->Close();
      st->handle.reset();
      st->cache->Unref();
    };
  };

  // Made with its final size: the closures and the references l and r below point into this
  // vector, and adding an element could move the contenders away from under them.
  std::vector<Contender> cs(4);
  OurState col_state, row_state;
  cs[0].name = "columnar (Varnel,v7)";
  cs[0].write = our_writer(&cs[0].data, sstable::TableFormat::kVarnelV7, true);
  bind_ours(cs[0], &col_state);
  cs[1].name = "row (Varnel,v4)";
  cs[1].write = our_writer(&cs[1].data, sstable::TableFormat::kVarnelV4, false);
  bind_ours(cs[1], &row_state);

  // The first peer: its table builder and table reader.
  std::unique_ptr<const leveldb::FilterPolicy> l_bloom(leveldb::NewBloomFilterPolicy(10));
  Contender& l = cs[2];
  l.name = "LevelDB TableBuilder";
  l.write = [&] {
    l.data.clear();
    l.data.reserve(160 << 20);
    leveldb::Options o;
    o.block_size = 32 << 10;
    o.compression = leveldb::kSnappyCompression;
    o.filter_policy = l_bloom.get();
    StringSink sink(&l.data);
    leveldb::TableBuilder b(o, &sink);
    // Add returns no status. The builder remembers a failure, and it surfaces from Finish below.
    for (int i = 0; i < kKeys; i++) b.Add(WithTrailer(keys[i]), values[i]);
    if (!b.Finish().ok()) Die("LevelDB", "finish");
  };
  std::unique_ptr<StringSource> l_src;
  std::unique_ptr<leveldb::Cache> l_cache;
  std::unique_ptr<leveldb::Table> l_table;
  std::unique_ptr<leveldb::Iterator> l_iter;
  l.open = [&] {
    l_src = std::make_unique<StringSource>(l.data);
    l_cache.reset(leveldb::NewLRUCache(kCacheSize));
    leveldb::Options o;
    // LevelDB takes no ownership of the cache or the filter policy, so both are held outside and
    // must outlive the table.
    o.block_cache = l_cache.get();
    o.filter_policy = l_bloom.get();
    leveldb::Table* t = nullptr;
    leveldb::Status s = leveldb::Table::Open(o, l_src.get(), l.data.size(), &t);
    if (!s.ok()) Die("LevelDB open", s.ToString());
    l_table.reset(t);
    l_iter.reset(l_table->NewIterator(leveldb::ReadOptions()));
  };
  // The peer's table reader offers no point lookup of its own: a seek and a key comparison.
  std::string l_key;
  // The target gets the same trailer as the stored keys, so a key that is present compares equal
  // to its stored form and the seek stops on it.
  auto l_seek = [&](const std::string& key) {
    l_key = WithTrailer(key);
    l_iter->Seek(l_key);
    return l_iter->Valid();
  };
  l.lookup = [&](const std::string& key) {
    // Seek stops at the first key not below the target: looking for 41 lands on 42. The first 16
    // bytes are therefore compared with the key, and the trailer accounts for the other 8.
    return l_seek(key) && std::memcmp(l_iter->key().data(), key.data(), kKeyLen) == 0 &&
           l_iter->key().size() == kKeyLen + 8 && l_iter->value().size() == kValueLen;
  };
  l.seek = [&](const std::string& key) {
    return l_seek(key) && l_iter->value().size() == kValueLen;
  };
  l.scan = [&] {
    int64_t n = 0;
    for (l_iter->SeekToFirst(); l_iter->Valid(); l_iter->Next()) {
      if (l_iter->value().size() == kValueLen) n++;
    }
    return n;
  };
  l.close = [&] {
    // An iterator that met an error is also just not valid, so the status must be read before the
    // iterator is destroyed.
    if (!l_iter->status().ok()) Die("LevelDB iter", l_iter->status().ToString());
    // The iterator has to go before its table, and the table before the cache that holds its
    // blocks.
    l_iter.reset();
    l_table.reset();
    l_cache.reset();
  };

  // The second peer: its file writer and file reader (through its own file layer, on a
  // memory-backed directory where there is one).
  const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // The process id keeps two benchmarks running at once from writing the same file.
  const std::string r_path = dir + "/sstable_bench_" + std::to_string(getpid()) + ".sst";
  Contender& r = cs[3];
  r.name = "RocksDB SstFileWriter";
  // Shared by the writer and the reader so that both use the same format settings. The writer
  // passes no cache, which leaves the library's default in place.
  auto r_options = [&](std::shared_ptr<rocksdb::Cache> cache) {
    rocksdb::Options o;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = 32 << 10;
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    if (cache) t.block_cache = cache;
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    o.compression = rocksdb::kSnappyCompression;
    return o;
  };
  r.write = [&] {
    rocksdb::SstFileWriter w(rocksdb::EnvOptions(), r_options(nullptr));
    rocksdb::Status s = w.Open(r_path);
    if (!s.ok()) Die("RocksDB open", s.ToString());
    for (int i = 0; i < kKeys; i++) {
      // SstFileWriter refuses keys that do not ascend, and reports it here rather than at Finish.
      s = w.Put(keys[i], values[i]);
      if (!s.ok()) Die("RocksDB put", s.ToString());
    }
    s = w.Finish();
    if (!s.ok()) Die("RocksDB finish", s.ToString());
  };
  std::unique_ptr<rocksdb::SstFileReader> r_reader;
  std::unique_ptr<rocksdb::Iterator> r_iter;
  r.open = [&] {
    std::ifstream in(r_path, std::ios::binary);
    // The copy serves only for the size column; the reader opens the file by its path.
    r.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    r_reader =
        std::make_unique<rocksdb::SstFileReader>(r_options(rocksdb::NewLRUCache(kCacheSize)));
    rocksdb::Status s = r_reader->Open(r_path);
    if (!s.ok()) Die("RocksDB open", s.ToString());
    r_iter.reset(r_reader->NewIterator(rocksdb::ReadOptions()));
  };
  r.lookup = [&](const std::string& key) {
    r_iter->Seek(key);
    return r_iter->Valid() && r_iter->key() == key && r_iter->value().size() == kValueLen;
  };
  r.seek = [&](const std::string& key) {
    r_iter->Seek(key);
    return r_iter->Valid() && r_iter->value().size() == kValueLen;
  };
  r.scan = [&] {
    int64_t n = 0;
    for (r_iter->SeekToFirst(); r_iter->Valid(); r_iter->Next()) {
      if (r_iter->value().size() == kValueLen) n++;
    }
    return n;
  };
  r.close = [&] {
    if (!r_iter->status().ok()) Die("RocksDB iter", r_iter->status().ToString());
    r_iter.reset();
    r_reader.reset();
  };

  // A number that names no contender is ignored, and the full benchmark runs instead.
  if (write_only >= 0 && write_only < static_cast<int>(cs.size())) {
    Contender& c = cs[write_only];
    for (const std::string& phase : load.Phases()) {
      load.Enter(phase);
      c.write_s = 1e300;
      rusage before{}, after{};
      // The counters cover the whole process, not just this thread. The difference over the ten
      // runs is divided by 10 to give switches per table.
      getrusage(RUSAGE_SELF, &before);
      for (int run = 0; run < 10; run++) c.write_s = std::min(c.write_s, Seconds(c.write));
      getrusage(RUSAGE_SELF, &after);
      std::printf(
          "[%s] %s: write %.1f MB/s, %zu bytes, %.0f voluntary and %.0f involuntary context "
          "switches per table (load %.1f)\n",
          phase.c_str(), c.name.c_str(), mb / c.write_s, c.data.size(),
          double(after.ru_nvcsw - before.ru_nvcsw) / 10,
          double(after.ru_nivcsw - before.ru_nivcsw) / 10, bench::LoadAverage());
    }
    load.Enter("quiet");
    return 0;
  }
  std::vector<Contender*> active;
  for (int i = 0; i < static_cast<int>(cs.size()); i++) {
    if (only < 0 || only == i) active.push_back(&cs[i]);
  }
  // Collects the result of each timed read, so the compiler cannot drop the work; the exit status
  // depends on it.
  int64_t sink = 0;
  for (const std::string& phase : load.Phases()) {
    load.Enter(phase);
    for (Contender* c : active) {
      // Each phase starts afresh, otherwise the best times of the quiet phase would hide the
      // slower ones measured under load.
      c->write_s = c->lookup_hit_ns = c->lookup_miss_ns = c->seek_ns = c->scan_ns = 1e300;
    }
    for (int run = 0; run < kWriteRuns; run++) {
      // All writes of the phase come before any open, since a write clears the string that an open
      // reader would be reading from.
      for (Contender* c : active) c->write_s = std::min(c->write_s, Seconds(c->write));
    }

    for (Contender* c : active) c->open();
    // Warm every block cache with one scan, and check that each table holds what was written.
    for (Contender* cp : active) {
      Contender& c = *cp;
      if (c.scan() != kKeys) Die(c.name.c_str(), "scan saw the wrong number of keys");
      int found = 0;
      for (int i = 0; i < 1000; i++) found += c.lookup(hits[i]) + c.lookup(misses[i]);
      // Correct tables give 1000 from the hits and 0 from the misses.
      if (found != 1000) Die(c.name.c_str(), "lookups found the wrong keys");
    }
    // Average time for one call over the whole key list: 0.1 s for 200000 keys is 500 ns. The
    // results are added to count.
    auto per_op_ns = [](const std::vector<std::string>& ks,
                        const std::function<bool(const std::string&)>& fn, int64_t* count) {
      const double s = Seconds([&] {
        for (const std::string& k : ks) *count += fn(k);
      });
      return s * 1e9 / double(ks.size());
    };
    for (int run = 0; run < kReadRuns; run++) {
      for (Contender* cp : active) {
        Contender& c = *cp;
        c.lookup_hit_ns = std::min(c.lookup_hit_ns, per_op_ns(hits, c.lookup, &sink));
        c.lookup_miss_ns = std::min(c.lookup_miss_ns, per_op_ns(misses, c.lookup, &sink));
        c.seek_ns = std::min(c.seek_ns, per_op_ns(seeks, c.seek, &sink));
        int64_t n = 0;
        const double s = Seconds([&] { n = c.scan(); });
        sink += n;
        // Divided by the keys the scan returned: 0.05 s for 1000000 keys is 50 ns per key.
        c.scan_ns = std::min(c.scan_ns, s * 1e9 / double(n));
      }
    }
    for (Contender* c : active) c->close();
    load.Enter("quiet");

    std::printf(
        "[%s] sorted tables: %d keys of %d bytes, values of %d bytes, Snappy, bloom 10 bits/key, "
        "32 KiB blocks, %lld MiB block caches (best of %d write runs, %d read runs; %d "
        "lookups/seeks each; load %.1f)\n",
        phase.c_str(), kKeys, kKeyLen, kValueLen, static_cast<long long>(kCacheSize >> 20),
        kWriteRuns, kReadRuns, kLookups, bench::LoadAverage());
    std::printf("  %-24s %9s %11s %10s %11s %9s %9s\n", "table", "write MB/s", "bytes", "hit ns",
                "miss ns", "seek ns", "scan ns/key");
    for (const Contender* cp : active) {
      const Contender& c = *cp;
      std::printf("  %-24s %9.1f %11zu %10.0f %11.0f %9.0f %9.1f\n", c.name.c_str(), mb / c.write_s,
                  c.data.size(), c.lookup_hit_ns, c.lookup_miss_ns, c.seek_ns, c.scan_ns);
    }
    // The ratios need all four tables, so a run with --only stops at its own row.
    if (active.size() != cs.size()) continue;
    // Ratios of the columnar table to the better peer on each figure (above 1: ours is better).
    const Contender& ours = cs[0];
    // The smaller time wins for each figure separately, so one ratio may be against LevelDB and
    // the next against RocksDB.
    auto best = [&](auto field) { return std::min(cs[2].*field, cs[3].*field); };
    // Each ratio is peer over ours, for times and sizes where less is better: a peer write of 1.2
    // s against 0.8 s prints 1.50x.
    std::printf(
        "  [%s] columnar vs better peer: write %.2fx, hit %.2fx, miss %.2fx, seek %.2fx, scan "
        "%.2fx, size %.2fx\n",
        phase.c_str(), best(&Contender::write_s) / ours.write_s,
        best(&Contender::lookup_hit_ns) / ours.lookup_hit_ns,
        best(&Contender::lookup_miss_ns) / ours.lookup_miss_ns,
        best(&Contender::seek_ns) / ours.seek_ns, best(&Contender::scan_ns) / ours.scan_ns,
        double(std::min(cs[2].data.size(), cs[3].data.size())) / double(ours.data.size()));
    std::printf(
        "  (peer readers have no public point lookup: their lookups are a seek and a key "
        "comparison; ours go through the bloom filter)\n");
  }
  std::remove(r_path.c_str());
  // Exit status 0 when the timed reads found something, 1 when the sum stayed at zero.
  return sink == 0;
}
