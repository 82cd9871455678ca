// Blob files and their blocks over any bytes. Input: a mode byte, then
//   mode 0: a blob file (the harness reseals the footer checksum, so that damage behind it is
//           reached), opened, described and fetched from at every block and value id;
//   mode 1: an index block, decoded as a read block is, with handles and mappings looked up;
//   mode 2: a value block, decoded the same way, with every row and some beyond read.
//
// Checked: every failure is a corruption error or, for a mapping to a block without live
// values, an assertion failure; nothing is read outside the file or block (ASan).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/crc32c/crc32c.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/blob/blocks.h"
#include "varnel/sstable/blob/reader.h"
#include "varnel/sstable/blob/rewriter.h"
#include "varnel/sstable/blob/writer.h"
#include "varnel/sstable/block/varint.h"

namespace {
using namespace varnel;
using namespace varnel::sstable;
using namespace varnel::sstable::blob;
namespace errors = platform::errors;

class MemWritable final : public objstorage::Writable {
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

class MemReadable final : public objstorage::Readable {
 public:
  explicit MemReadable(std::string_view data) : data_(data) {}
  platform::Error Close() override { return {}; }
  platform::Error ReadAt(base::Context*, std::span<char> p, int64_t offset) override {
    FUZZ_CHECK_MSG(offset >= 0 && offset + p.size() <= data_.size(), "read outside the file");
    std::memcpy(p.data(), data_.data() + offset, p.size());
    return {};
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  std::unique_ptr<objstorage::ReadHandle> NewReadHandle(objstorage::ReadBeforeSize) override {
    return nullptr;
  }

 private:
  std::string_view data_;
};

// One file, blob file id 1 on disk file 1.
class OneFile final : public ReaderProvider, public FileMapping {
 public:
  explicit OneFile(FileReader* r) : r_(r) {}
  platform::Result<Lent> GetValueReader(base::Context*, base::DiskFileNum) override {
    return Lent{r_, [] {}};
  }
  std::optional<base::DiskFileNum> Lookup(base::BlobFileID id) const override {
    if (id != base::BlobFileID{1}) return std::nullopt;
    return base::DiskFileNum{1};
  }

 private:
  FileReader* r_;
};

void CheckErr(const platform::Error& err) {
  FUZZ_CHECK_MSG(base::IsCorruptionError(err) || errors::IsAssertionFailure(err), err.Message());
}

std::string WriteFile(const std::vector<std::string>& values, int64_t block_size) {
  std::string out;
  FileWriterOptions opts;
  opts.flush_governor = block::FlushGovernor::MakeNoSizeClasses(block_size, 90);
  FileWriter w(base::DiskFileNum{1}, std::make_unique<MemWritable>(&out), opts);
  for (const auto& v : values) w.AddValue(v);
  FUZZ_CHECK(w.Close().has_value());
  return out;
}

std::unique_ptr<FileReader> Open(std::string_view file) {
  auto r = FileReader::New(nullptr, std::make_unique<MemReadable>(file),
                           FileReaderOptions{{nullptr, base::DiskFileNum{1}}});
  if (!r) {
    CheckErr(r.error());
    return nullptr;
  }
  return std::move(*r);
}

// Decodes a block as a read block is: behind the metadata area, 8-byte aligned.
template <typename D>
const D* DecodeBlock(std::string_view b, std::vector<uint64_t>* buf,
                     platform::Error (*init)(std::span<uint8_t>, std::string_view)) {
  buf->assign((block::kMetadataSize + b.size()) / 8 + 1, 0);
  char* base = reinterpret_cast<char*>(buf->data());
  if (!b.empty()) std::memcpy(base + block::kMetadataSize, b.data(), b.size());
  std::span<uint8_t> md(reinterpret_cast<uint8_t*>(base), block::kMetadataSize);
  if (platform::Error err = init(md, std::string_view(base + block::kMetadataSize, b.size()));
      err) {
    FUZZ_CHECK_MSG(base::IsCorruptionError(err), err.Message());
    return nullptr;
  }
  return reinterpret_cast<const D*>(base);
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  const std::string one = WriteFile({"a value"}, 4096);
  std::vector<std::string> values;
  for (int i = 0; i < 40; i++) values.push_back(std::string(i % 5 == 0 ? 0 : 10 + i, 'a' + i % 26));
  const std::string many = WriteFile(values, 200);
  seeds.push_back('\0' + one);
  seeds.push_back('\0' + many);
  // A rewritten file, with virtual blocks.
  {
    auto r = Open(many);
    OneFile files(r.get());
    std::string out;
    FileRewriter rw(base::BlobFileID{1}, base::DiskFileNum{1}, &files, base::DiskFileNum{2},
                    std::make_unique<MemWritable>(&out), {}, {});
    FUZZ_CHECK(!rw.CopyBlock(nullptr, 1, 0, {1, 3}));
    FUZZ_CHECK(!rw.CopyBlock(nullptr, 3, 0, {2}));
    FUZZ_CHECK(rw.Close().has_value());
    seeds.push_back('\0' + out);
    auto r2 = Open(out);
    FUZZ_CHECK(r2 != nullptr);
    const block::Handle ih = r2->IndexHandle();
    seeds.push_back('\1' + out.substr(ih.offset, ih.length));
  }
  ValueBlockEncoder vb;
  vb.Init();
  for (const auto& v : values) vb.AddValue(v);
  seeds.push_back('\2' + std::string(vb.Finish()));
  return seeds;
}

constexpr int kMaxRowsWalked = 1 << 16;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 3;
  std::string bytes(in.Rest());
  std::vector<uint64_t> buf;
  if (mode == 1) {
    const auto* d = DecodeBlock<IndexBlockDecoder>(bytes, &buf, InitIndexBlockMetadata);
    if (d == nullptr) return 0;
    for (uint32_t i = 0; i < d->BlockCount() + 2 && i < 1000; i++) {
      if (auto h = d->BlockHandle(i); !h) CheckErr(h.error());
    }
    for (uint32_t v = 0; v < d->VirtualBlockCount() + 2 && v < 1000; v++) {
      if (auto m = d->RemapVirtualBlockID(v); !m) CheckErr(m.error());
    }
    FUZZ_CHECK(!d->BlockHandle(UINT32_MAX).has_value());
    (void)d->DebugString();
    return 0;
  }
  if (mode == 2) {
    const auto* d = DecodeBlock<ValueBlockDecoder>(bytes, &buf, InitValueBlockMetadata);
    if (d == nullptr) return 0;
    // Empty values take no bytes, so a damaged row count can name billions of them: the
    // decoder is lazy, and the harness looks at a bounded number.
    const int rows = std::min(d->Rows(), kMaxRowsWalked);
    size_t total = 0;
    for (int i = 0; i < rows; i++) total += d->Value(i)->size();
    FUZZ_CHECK(total <= bytes.size());
    FUZZ_CHECK(!d->Value(d->Rows()).has_value() && !d->Value(UINT64_MAX).has_value());
    // Describing prints a line per row: only for blocks whose rows could each hold a byte.
    if (static_cast<size_t>(d->Rows()) <= bytes.size()) (void)d->DebugString();
    return 0;
  }
  if (bytes.size() >= kFooterLength) {
    char* f = bytes.data() + bytes.size() - kFooterLength;
    block::StoreLE32(f, block::MaskCRC(platform::crc32c::Value(f + 4, kFooterLength - 4)));
  }
  auto r = Open(bytes);
  if (r == nullptr) return 0;
  if (auto layout = r->Layout(nullptr); !layout) CheckErr(layout.error());
  OneFile files(r.get());
  ValueFetcher vf;
  vf.Init(&files, &files, {});
  for (BlockID b = 0; b < 8; b++) {
    for (BlockValueID i = 0; i < 64; i++) {
      auto v = vf.Fetch(nullptr, base::BlobFileID{1}, b, i);
      if (!v) {
        CheckErr(v.error());
        break;
      }
    }
  }
  FUZZ_CHECK(!vf.Close());
  return 0;
}
