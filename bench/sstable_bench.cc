// Writing one table of 1M keys (16-byte keys, 100-byte values, Snappy, a 10-bit bloom filter,
// 32 KiB blocks) into memory with our columnar writer, beside the peer's table builder on the
// same keys in the same run. The two alternate, so that both see the same load of a shared
// machine; prints the best of seven runs each in MB/s of key and value bytes, and the file sizes.
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/table_builder.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "varnel/bloom/bloom.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/column_writer.h"

namespace {

constexpr int kKeys = 1000000;
constexpr int kKeyLen = 16;
constexpr int kValueLen = 100;
constexpr int kRuns = 7;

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

class StringSink final : public leveldb::WritableFile {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  leveldb::Status Append(const leveldb::Slice& d) override {
    out_->append(d.data(), d.size());
    return {};
  }
  leveldb::Status Close() override { return {}; }
  leveldb::Status Flush() override { return {}; }
  leveldb::Status Sync() override { return {}; }

 private:
  std::string* out_;
};

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  char buf[32];
  for (int i = 0; i < kKeys; i++) {
    std::snprintf(buf, sizeof(buf), "key%013d", i);
    keys.emplace_back(buf, kKeyLen);
  }
  return keys;
}

// Values compress about 2:1, like typical records.
std::string Value(int i) {
  std::string v(kValueLen, 'v');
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

}  // namespace

int main() {
  using namespace varnel;
  const std::vector<std::string> keys = Keys();
  std::vector<std::string> values;
  values.reserve(kKeys);
  for (int i = 0; i < kKeys; i++) values.push_back(Value(i));
  const double mb = double(kKeys) * (kKeyLen + kValueLen) / 1e6;

  std::string ours;
  bloom::FilterPolicy bloom(10);
  auto write_ours = [&] {
    ours.clear();
    ours.reserve(128 << 20);
    sstable::WriterOptions o;
    o.table_format = sstable::TableFormat::kVarnelV7;
    o.block_size = 32 << 10;
    o.compression = sstable::block::CompressionProfileByName("Snappy");
    o.filter_policy = &bloom;
    sstable::RawColumnWriter w(std::make_unique<MemWritable>(&ours), o, nullptr);
    for (int i = 0; i < kKeys; i++) {
      if (platform::Error err = w.Add(
              base::MakeInternalKey(keys[i], 1, base::InternalKeyKind::kSet), values[i], false);
          err) {
        std::fprintf(stderr, "add: %s\n", err.Message().c_str());
        std::exit(1);
      }
    }
    if (platform::Error err = w.Close(); err) {
      std::fprintf(stderr, "close: %s\n", err.Message().c_str());
      std::exit(1);
    }
  };

  std::string peer;
  std::unique_ptr<const leveldb::FilterPolicy> peer_bloom(leveldb::NewBloomFilterPolicy(10));
  auto write_peer = [&] {
    peer.clear();
    peer.reserve(128 << 20);
    leveldb::Options o;
    o.block_size = 32 << 10;
    o.compression = leveldb::kSnappyCompression;
    o.filter_policy = peer_bloom.get();
    StringSink sink(&peer);
    leveldb::TableBuilder b(o, &sink);
    // The peer's table keys carry the same 8-byte trailer as ours.
    std::string ik;
    for (int i = 0; i < kKeys; i++) {
      ik.assign(keys[i]);
      const uint64_t trailer = (uint64_t{1} << 8) | 1;
      ik.append(reinterpret_cast<const char*>(&trailer), 8);
      b.Add(ik, values[i]);
    }
    if (!b.Finish().ok()) std::exit(1);
  };
  double t_ours = 1e300, t_peer = 1e300;
  for (int r = 0; r < kRuns; r++) {
    t_ours = std::min(t_ours, Seconds(write_ours));
    t_peer = std::min(t_peer, Seconds(write_peer));
  }

  std::printf("table write, %d keys of %d bytes, values of %d bytes, Snappy, bloom 10, 32 KiB\n",
              kKeys, kKeyLen, kValueLen);
  std::printf("  %-32s %8.1f MB/s  %10zu bytes\n", "columnar (Varnel,v7) writer", mb / t_ours,
              ours.size());
  std::printf("  %-32s %8.1f MB/s  %10zu bytes\n", "peer TableBuilder (baseline)", mb / t_peer,
              peer.size());
  std::printf("  ratio ours/peer: %.2f\n", t_peer / t_ours);
  return 0;
}
