/*
 * Exercises blob value files entirely in memory, from the encoding of single handles up to
 * rewriting a whole file. Values go through a FileWriter into a MemFile, and the bytes are then
 * registered in Files, which opens them with FileReader and lends the readers to a ValueFetcher.
 * Files also maps blob file ids to disk files, so a rewritten file can stand in for its input
 * while the old handles stay in use. Its counters of reads, lends and returns show what the
 * fetcher reuses and gives back. Bytes and remappings have to be in place before the first fetch
 * that needs them, and a fetcher has to be closed before it goes out of scope.
 */
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/crc32c/crc32c.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/blob/blocks.h"
#include "varnel/sstable/blob/footer.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/blob/reader.h"
#include "varnel/sstable/blob/rewriter.h"
#include "varnel/sstable/blob/writer.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::blob {
namespace {

namespace errors = platform::errors;

// The loop variable is unsigned because a signed char such as 0xf0 would be widened to a negative
// int and print as fffffff0 rather than f0.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += errors::Format("%02x", c);
  return out;
}

// A file being written in memory; write number fail_at (1-based) fails.
struct MemFile {
  // Holds the bytes of successful writes only; a write that fails adds nothing.
  std::string data;
  bool finished = false;
  bool aborted = false;
  // Counts attempts, so the failing write is included.
  int writes = 0;
  // Zero means that no write fails, since the count is already 1 when it is first compared.
  int fail_at = 0;
  bool fail_finish = false;
};

class MemWritable final : public objstorage::Writable {
 public:
  // The MemFile is borrowed, so it has to outlive the writer that owns this object. That is also
  // what lets a test look at the bytes and flags after the writer is done.
  explicit MemWritable(MemFile* f) : f_(f) {}
  platform::Error Write(std::string_view p) override {
    // Only the one write whose number matches fails; a later write would succeed again, so a
    // writer that carried on after an error would show up in the write count.
    if (++f_->writes == f_->fail_at) return errors::New("injected write error");
    f_->data.append(p);
    return {};
  }
  platform::Error Finish() override {
    // Leaves finished false and does not touch aborted, so a test can tell a failed Finish from a
    // later Abort.
    if (f_->fail_finish) return errors::New("injected finish error");
    f_->finished = true;
    return {};
  }
  void Abort() override { f_->aborted = true; }

 private:
  MemFile* f_;
};

class MemReadable final : public objstorage::Readable {
 public:
  // Takes its own copy of the bytes, while the counter is borrowed and may be null when a test
  // does not count reads.
  MemReadable(std::string data, int* reads) : data_(std::move(data)), reads_(reads) {}
  platform::Error Close() override { return {}; }
  platform::Error ReadAt(base::Context*, std::span<char> p, int64_t offset) override {
    // Counted before the bounds check, so a refused read counts as well.
    if (reads_ != nullptr) (*reads_)++;
    // The sign is tested first because the sum is computed unsigned. Reading 5 bytes at offset 10
    // of a 14-byte file gives 15 > 14 and is refused; at offset 9 it ends exactly at the end and
    // is allowed.
    if (offset < 0 || offset + p.size() > data_.size()) return errors::New("read beyond the end");
    std::memcpy(p.data(), data_.data() + offset, p.size());
    return {};
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  std::unique_ptr<objstorage::ReadHandle> NewReadHandle(objstorage::ReadBeforeSize) override {
    return nullptr;
  }

 private:
  std::string data_;
  int* reads_;
};

// A read handle whose Close fails, to show how the fetcher combines close errors.
class FailingCloseHandle final : public objstorage::ReadHandle {
 public:
  // Reads pass through to the borrowed readable and work normally, so only closing goes wrong.
  FailingCloseHandle(objstorage::Readable* r, std::string msg) : r_(r), msg_(std::move(msg)) {}
  platform::Error Close() override { return errors::New(msg_); }
  platform::Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) override {
    return r_->ReadAt(ctx, p, offset);
  }
  void RecordCacheHit(base::Context*, int64_t, int64_t) override {}
  void SetupForCompaction() override {}

 private:
  objstorage::Readable* r_;
  std::string msg_;
};

// Files by disk number, opened on first use, lent out with counts; also the version's mapping of
// blob file ids (id n is disk file n unless remapped).
class Files final : public ReaderProvider, public FileMapping {
  template <typename T>
  using Result = platform::Result<T>;

 public:
  // File contents by disk number. A reader copies them when the file is first opened, so a change
  // made after that is not seen by later fetches.
  std::map<uint64_t, std::string> bytes;
  // Blob file id to disk number, consulted before bytes; an id without an entry stands for the
  // disk file of the same number.
  std::map<uint64_t, uint64_t> remap;
  // Readables keep pointers to these counters. Map nodes do not move when other files are added,
  // so entries may be reset to zero but must not be erased while their reader exists.
  std::map<uint64_t, int> reads;
  // The two are equal once every lent reader has been given back, which tests check after closing
  // a fetcher.
  int lends = 0, returns = 0;
  bool failing_close_handles = false;

  Result<Lent> GetValueReader(base::Context* ctx, base::DiskFileNum num) override {
    const uint64_t n = static_cast<uint64_t>(num);
    // Creates an empty slot on first use. If opening the file fails the slot stays null, and the
    // next call tries again.
    auto& r = readers_[n];
    if (r == nullptr) {
      // Throws if the file was never registered.
      auto mr = std::make_unique<MemReadable>(bytes.at(n), &reads[n]);
      // Taken before ownership moves into the FileReader. Moving the unique_ptr does not move the
      // object, so the pointer holds for as long as the reader does.
      objstorage::Readable* raw = mr.get();
      auto fr = FileReader::New(ctx, std::move(mr), FileReaderOptions{{nullptr, num}});
      if (!fr) return platform::Unexpected(fr.error());
      r = std::make_unique<Wrapped>(std::move(*fr), raw, this, n);
    }
    lends++;
    // The release callback captures this object, so Files has to outlive any fetcher that still
    // holds a reader. The reader itself stays open in readers_ after its return, and lending it
    // again does not read the footer again.
    return Lent{r.get(), [this] { returns++; }};
  }
  // A remapped id is returned without checking that its target is registered. An id found in
  // neither map yields nullopt, which the fetcher reports as a file that was not found.
  std::optional<base::DiskFileNum> Lookup(base::BlobFileID id) const override {
    const uint64_t n = static_cast<uint64_t>(id);
    if (auto it = remap.find(n); it != remap.end()) return base::DiskFileNum{it->second};
    if (!bytes.contains(n)) return std::nullopt;
    return base::DiskFileNum{n};
  }

 private:
  // Hands out failing read handles when asked.
  class Wrapped final : public ValueReader {
   public:
    Wrapped(std::unique_ptr<FileReader> r, objstorage::Readable* raw, Files* files, uint64_t n)
        : r_(std::move(r)), raw_(raw), files_(files), n_(n) {}
    block::Handle IndexHandle() const override { return r_->IndexHandle(); }
    objstorage::ReadHandle* InitReadHandle(ReadHandleStorage* storage) override {
      // The flag is read on each call rather than when the file is opened, so it has to be set
      // before the fetch that creates the read handle.
      if (!files_->failing_close_handles) return r_->InitReadHandle(storage);
      // The storage owns the handle and the caller gets a plain pointer into it. The file number
      // in the message lets a test tell which close failed.
      storage->owned = std::make_unique<FailingCloseHandle>(raw_, "close " + std::to_string(n_));
      return storage->owned.get();
    }
    Result<block::BufferHandle> ReadIndexBlock(base::Context* ctx, block::ReadEnv& env,
                                               objstorage::ReadHandle* rh) override {
      return r_->ReadIndexBlock(ctx, env, rh);
    }
    Result<block::BufferHandle> ReadValueBlock(base::Context* ctx, block::ReadEnv& env,
                                               objstorage::ReadHandle* rh,
                                               block::Handle h) override {
      return r_->ReadValueBlock(ctx, env, rh, h);
    }

   private:
    std::unique_ptr<FileReader> r_;
    objstorage::Readable* raw_;
    Files* files_;
    uint64_t n_;
  };
  // Declared after reads, and so destroyed before it: the readables never hold pointers to
  // counters that are already gone.
  std::map<uint64_t, std::unique_ptr<Wrapped>> readers_;
};

// Values that fill several 4 KiB blocks, some empty.
std::vector<std::string> MakeValues(int n, uint32_t seed) {
  // The generator's sequence is fixed by the standard, so a seed gives the same values on each
  // run.
  std::mt19937 rng(seed);
  std::vector<std::string> vs;
  for (int i = 0; i < n; i++) {
    // The first draw makes about one value in seven empty; otherwise a second draw picks a length
    // from 0 to 699.
    std::string v(rng() % 7 == 0 ? 0 : rng() % 700, '\0');
    for (char& c : v) c = static_cast<char>('a' + rng() % 26);
    vs.push_back(std::move(v));
  }
  return vs;
}

// The handle at index i belongs to the value at index i, which the fetch tests rely on when
// comparing.
struct Written {
  std::vector<Handle> handles;
  FileWriterStats stats;
};

// Writes all values and closes the file. A failed close is recorded as a test failure but does not
// stop the caller, which then sees default stats.
Written WriteFile(MemFile* f, uint64_t num, const std::vector<std::string>& values,
                  FileWriterOptions opts = {}) {
  Written w;
  FileWriter fw(base::DiskFileNum{num}, std::make_unique<MemWritable>(f), opts);
  for (const auto& v : values) w.handles.push_back(fw.AddValue(v));
  auto st = fw.Close();
  EXPECT_OK(st);
  if (st) w.stats = *st;
  return w;
}

TEST(Handle, EncodingsAndDamage) {
  InlineHandle h{{0, 300}, {2, 7}};
  char buf[kMaxInlineHandleLength];
  const size_t n = h.Encode(buf);
  // The bytes are four varints: file index 0, length 300, block 2, value 7. 300 is binary 10
  // 0101100, so its low seven bits with the continuation bit give ac and the rest gives 02.
  EXPECT_EQ(Hex(std::string_view(buf, n)), "00ac020207");
  auto [pre, rest] = *DecodeInlineHandlePreface(std::string_view(buf, n));
  EXPECT_EQ(pre, (InlineHandlePreface{0, 300}));
  // Decoding the preface hands back the undecoded remainder, which is exactly what the suffix
  // decoder expects.
  EXPECT_EQ(Hex(rest), "0207");
  EXPECT_EQ(*DecodeHandleSuffix(rest), (HandleSuffix{2, 7}));
  EXPECT_EQ(h.String(), "(f0,blk2,id7,len300)");
  EXPECT_EQ((Handle{base::BlobFileID{9}, 5, 1, 3}.String()), "(B000009,blk1,id3,len5)");

  InlineHandle max{{UINT32_MAX, UINT32_MAX}, {UINT32_MAX, UINT32_MAX}};
  // A 32-bit varint carries seven bits per byte and so needs at most five bytes; four full fields
  // take 20, which exactly fills the buffer.
  EXPECT_EQ(max.Encode(buf), kMaxInlineHandleLength);
  auto [mp, mrest] = *DecodeInlineHandlePreface(std::string_view(buf, kMaxInlineHandleLength));
  EXPECT_EQ(mp, max.preface);
  EXPECT_EQ(*DecodeHandleSuffix(mrest), max.suffix);

  // Cut off inside a varint, or a varint running past five bytes: corruption.
  for (std::string bad : {std::string(), std::string("\x05"), std::string("\x05\x80"),
                          std::string("\x80\x80\x80\x80\x80\x01\x00")}) {
    // Both decoders need two varints. The inputs are nothing at all, one field without a second, a
    // second field that never ends, and a first field whose fifth byte still has its continuation
    // bit set.
    auto s = DecodeHandleSuffix(bad);
    ASSERT_FALSE(s) << Hex(bad);
    EXPECT_TRUE(base::IsCorruptionError(s.error()));
    auto p = DecodeInlineHandlePreface(bad);
    ASSERT_FALSE(p) << Hex(bad);
    EXPECT_TRUE(base::IsCorruptionError(p.error()));
  }
}

TEST(Footer, ChecksumFormatMagic) {
  FileFooter f{FileFormat::kV1, block::ChecksumType::kXXHash64, {1234, 56}, base::DiskFileNum{7}};
  char buf[kFooterLength];
  f.Encode(buf);
  const std::string good(buf, kFooterLength);
  // The magic is the last eight of the footer's 38 bytes, at offsets 30 to 37.
  EXPECT_EQ(Hex(good.substr(30)), "f09fa7b1f09fab99");
  EXPECT_EQ(good[20], 3);
  // CRC-32C even though the file's blocks use xxhash64.
  EXPECT_EQ(block::LoadLE32(buf), block::MaskCRC(platform::crc32c::Value(buf + 4, 34)));
  EXPECT_EQ(*FileFooter::Decode(good), f);
  EXPECT_EQ(String(FileFormat::kV1), "blobV1");
  EXPECT_EQ(String(FileFormat{2}), "unknown");

  // A buffer of the wrong length breaks the call's precondition, so it is reported as an assertion
  // failure; damaged contents of the right length are corruption.
  EXPECT_TRUE(errors::IsAssertionFailure(FileFooter::Decode(good.substr(1)).error()));
  // Any changed byte of checksum, format or magic is refused; the checksum is checked first.
  for (size_t i : {0, 3, 21, 30, 37}) {
    std::string bad = good;
    // Flipping a bit changes the byte whatever it held. Offsets 0 and 3 lie in the stored
    // checksum, 21 is the format, and 30 and 37 are the ends of the magic.
    bad[i] ^= 0x10;
    auto r = FileFooter::Decode(bad);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(base::IsCorruptionError(r.error()));
    EXPECT_NE(r.error().Message().find("invalid blob file checksum"), std::string::npos) << i;
  }
  // Recomputes the masked checksum over bytes 4 to 37 and stores it in the first four. Without
  // this, damage to the format or magic would be reported as a checksum error and the later checks
  // would never be reached.
  auto resealed = [](std::string b) {
    block::StoreLE32(b.data(), block::MaskCRC(platform::crc32c::Value(b.data() + 4, 34)));
    return b;
  };
  std::string bad_format = good;
  bad_format[21] = 2;
  EXPECT_EQ(FileFooter::Decode(resealed(bad_format)).error().Message(),
            "invalid blob file format 2");
  std::string bad_magic = good;
  bad_magic[37] = 0;
  EXPECT_EQ(FileFooter::Decode(resealed(bad_magic)).error().Message(),
            "invalid blob file magic string f09fa7b1f09fab00");
}

TEST(FileWriter, OneValueAndBlockIDs) {
  MemFile f;
  Written w = WriteFile(&f, 5, {std::string(100, 'x')});
  EXPECT_EQ(w.stats.block_count, 1u);
  EXPECT_EQ(w.stats.value_count, 1u);
  EXPECT_EQ(w.stats.uncompressed_value_bytes, 100u);
  EXPECT_EQ(w.stats.file_len, f.data.size());
  EXPECT_TRUE(f.finished);
  EXPECT_FALSE(f.aborted);
  // In order: file id, value length, block id and value id.
  EXPECT_EQ(w.handles[0], (Handle{base::BlobFileID{5}, 100, 0, 0}));
  auto ft = *FileFooter::Decode(std::string_view(f.data).substr(f.data.size() - kFooterLength));
  EXPECT_EQ(ft.original_file_num, base::DiskFileNum{5});
  EXPECT_EQ(ft.checksum, block::ChecksumType::kCRC32c);
  // The 5 is the trailer after the index block. Index, trailer and footer therefore end the file
  // with no gap between them.
  EXPECT_EQ(ft.index_handle.offset + ft.index_handle.length + 5 + kFooterLength, f.data.size());

  // Ids restart at 0 in each new block; an empty value never finishes a block.
  MemFile f2;
  // Uses the writer directly, since the size estimate has to be taken before Close.
  FileWriter fw(base::DiskFileNum{6}, std::make_unique<MemWritable>(&f2), {});
  std::vector<Handle> hs;
  // 12000 bytes of values are more than one block holds, so block ids have to advance during this
  // loop.
  for (int i = 0; i < 12; i++) hs.push_back(fw.AddValue(std::string(1000, 'a' + i)));
  for (int i = 0; i < 3; i++) hs.push_back(fw.AddValue(""));
  const uint64_t est = fw.EstimatedSize();
  auto st = fw.Close();
  ASSERT_OK(st);
  EXPECT_GT(st->block_count, 1u);
  BlockID prev_block = 0;
  BlockValueID next_id = 0;
  // Walks the handles in the order they were written. A block id may only stay or go up by one,
  // and value ids have to count 0, 1, 2 without gaps within a block.
  for (const Handle& h : hs) {
    if (h.block_id != prev_block) {
      EXPECT_EQ(h.block_id, prev_block + 1);
      EXPECT_EQ(h.value_id, 0u);
      prev_block = h.block_id;
      next_id = 0;
    }
    EXPECT_EQ(h.value_id, next_id++);
  }
  // hs[11] is the last 1000-byte value and hs[12] to hs[14] are the empty ones, so all of them
  // have to share its block.
  EXPECT_EQ(hs[12].block_id, hs[11].block_id);
  EXPECT_EQ(hs[14].block_id, hs[11].block_id);
  // The estimate made before closing may fall short of the final length by at most 64 bytes.
  EXPECT_GE(est + 64, st->file_len);
  EXPECT_EQ(st->String(), errors::Format("{BlockCount: %u, ValueCount: 15, "
                                         "UncompressedValueBytes: 12000, FileLen: %zu}",
                                         st->block_count, f2.data.size()));
  // Closing again after success is an error of its own, whereas closing again after a failure
  // repeats the first error.
  EXPECT_EQ(fw.Close().error().Message(), "blob: writer closed");
}

TEST(FileWriter, WriteFailuresAbortTheFile) {
  // Writes: two per value block (bytes, trailer), then the index block's two, the footer, and
  // Finish. Three blocks of one value each.
  struct Case {
    const char* name;
    int fail_at;
    bool fail_finish;
  };
  // Block k takes writes 2k-1 and 2k, so the second block is writes 3 and 4 and the third is 5 and
  // 6. The index block is then 7 and 8, and the footer is 9.
  for (const Case& c :
       {Case{"second block", 3, false}, Case{"second block's trailer", 4, false},
        Case{"index block", 7, false}, Case{"footer", 9, false}, Case{"finish", 0, true}}) {
    MemFile f;
    f.fail_at = c.fail_at;
    f.fail_finish = c.fail_finish;
    FileWriterOptions opts;
    // Each 150-byte value is larger than the target of 100, which gives every value a block of its
    // own and makes the write numbers predictable.
    opts.flush_governor = block::FlushGovernor::MakeNoSizeClasses(100, 90);
    FileWriter fw(base::DiskFileNum{1}, std::make_unique<MemWritable>(&f), opts);
    // AddValue returns a handle and has no way to report an error, so a failed write only surfaces
    // in Close.
    for (int i = 0; i < 3; i++) fw.AddValue(std::string(150, 'a' + i));
    auto st = fw.Close();
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Message().find("injected"), std::string::npos) << c.name;
    // A failed Finish has released the file itself: only the earlier failures abort it.
    EXPECT_EQ(f.aborted, !c.fail_finish) << c.name;
    EXPECT_FALSE(f.finished) << c.name;
    if (c.fail_at == 3) {
      // The third block was released without being written.
      EXPECT_EQ(f.writes, 3) << c.name;
    }
    // The first failure sticks: a second Close returns the same message.
    EXPECT_EQ(fw.Close().error().Message(), st.error().Message());
  }
}

TEST(FileReader, OpenRefusesDamagedFiles) {
  MemFile f;
  WriteFile(&f, 3, MakeValues(50, 1));
  auto open = [](std::string bytes) {
    return FileReader::New(nullptr, std::make_unique<MemReadable>(std::move(bytes), nullptr),
                           FileReaderOptions{{nullptr, base::DiskFileNum{3}}});
  };
  ASSERT_OK(open(f.data));
  // One byte less than a footer, so the size check refuses the file before any footer is decoded.
  EXPECT_EQ(open(f.data.substr(0, 37)).error().Message(),
            "varnel: invalid blob file 000003 (file size is too small)");
  std::string bad = f.data;
  // Both fields are damaged at once to show which is reported; the checksum has to win.
  bad[bad.size() - kFooterLength] ^= 1;  // checksum
  bad[bad.size() - 1] ^= 1;              // and magic
  auto r = open(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsCorruptionError(r.error()));
  EXPECT_NE(r.error().Message().find("invalid blob file checksum"), std::string::npos);
  // A footer that checks out but points the index past the file.
  std::string far = f.data;
  FileFooter ft = *FileFooter::Decode(std::string_view(far).substr(far.size() - kFooterLength));
  ft.index_handle.length = uint64_t{1} << 40;
  // Encode writes a fresh checksum, so the footer itself is accepted and only the check of the
  // index handle against the file size can refuse it.
  ft.Encode(far.data() + far.size() - kFooterLength);
  r = open(far);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsCorruptionError(r.error()));
}

TEST(ValueFetcher, FetchesEveryValueAndReadsEachBlockOnce) {
  Files files;
  MemFile f;
  const auto values = MakeValues(300, 2);
  Written w = WriteFile(&f, 4, values);
  ASSERT_GT(w.stats.block_count, 3u);
  files.bytes[4] = f.data;
  base::InternalIteratorStats stats;
  ValueFetcher vf;
  block::ReadEnv env;
  env.stats = &stats;
  // The same object serves as the file mapping and as the source of readers.
  vf.Init(&files, &files, env);
  // Done before the first fetch opens the file, so the footer read counts too.
  files.reads[4] = 0;
  for (size_t i = 0; i < values.size(); i++) {
    const Handle& h = w.handles[i];
    char buf[kMaxHandleSuffixLength];
    // The fetch gets only block and value id in encoded form; the file id and length are passed
    // separately, as they come from the preface.
    const size_t n = HandleSuffix{h.block_id, h.value_id}.Encode(buf);
    auto v =
        vf.FetchHandle(nullptr, std::string_view(buf, n), h.blob_file_id, h.value_len, nullptr);
    ASSERT_OK(v);
    EXPECT_EQ(v->value, values[i]);
    EXPECT_FALSE(v->caller_owned);
  }
  // The footer, the index block, then each value block once.
  EXPECT_EQ(files.reads[4], static_cast<int>(w.stats.block_count) + 2);
  EXPECT_EQ(stats.separated_point_value.value_bytes_fetched, w.stats.uncompressed_value_bytes);
  // One loan covers all 300 fetches, since the fetcher holds on to the reader.
  EXPECT_EQ(files.lends, 1);

  const Handle& h = w.handles[1];
  char buf[kMaxHandleSuffixLength];
  const size_t n = HandleSuffix{h.block_id, h.value_id}.Encode(buf);
  // Claims one byte less than is stored. The message gives the actual length first and the claimed
  // one second.
  auto wrong =
      vf.FetchHandle(nullptr, std::string_view(buf, n), h.blob_file_id, h.value_len - 1, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            errors::Format("value length mismatch: %u != %u", h.value_len, h.value_len - 1));
  // Handles beyond the file's blocks or a block's values are corruption.
  for (auto [b, id] : {std::pair<BlockID, BlockValueID>{w.stats.block_count, 0},
                       {UINT32_MAX, 0},
                       {0, 100000},
                       {0, UINT32_MAX}}) {
    // Block ids start at 0, so the block count is the first id past the end. UINT32_MAX is tried
    // because adding one to it would wrap to 0 and could slip past a bounds check.
    auto v = vf.Fetch(nullptr, base::BlobFileID{4}, b, id);
    ASSERT_FALSE(v) << b << " " << id;
    EXPECT_TRUE(base::IsCorruptionError(v.error())) << v.error().Message();
  }
  auto missing = vf.Fetch(nullptr, base::BlobFileID{99}, 0, 0);
  EXPECT_EQ(missing.error().Message(), "blob file B000099 not found");
  EXPECT_OK(vf.Close());
  EXPECT_EQ(files.returns, files.lends);
}

TEST(ValueFetcher, LeastRecentlyUsedSlots) {
  Files files;
  for (uint64_t n = 1; n <= 6; n++) {
    MemFile f;
    // One value per file, so each is found at block 0, value 0.
    WriteFile(&f, n, {"v" + std::to_string(n)});
    files.bytes[n] = f.data;
  }
  ValueFetcher vf;
  vf.Init(&files, &files, {});
  auto fetch = [&](uint64_t n) {
    auto v = vf.Fetch(nullptr, base::BlobFileID{n}, 0, 0);
    ASSERT_OK(v);
    EXPECT_EQ(*v, "v" + std::to_string(n));
  };
  // Five files fit in the fetcher at once, so nothing is returned until a sixth is needed.
  for (uint64_t n = 1; n <= 5; n++) fetch(n);
  EXPECT_EQ(files.returns, 0);
  fetch(6);  // replaces file 1
  EXPECT_EQ(files.returns, 1);
  for (auto& [n, count] : files.reads) count = 0;
  fetch(2);  // still open: no read
  // This fetch also makes file 2 the most recently used, leaving the order 3, 4, 5, 6, 2 from
  // oldest to newest.
  EXPECT_EQ(files.reads[2], 0);
  fetch(1);  // replaces file 3, the least recently used now
  EXPECT_EQ(files.returns, 2);
  // Files 4, 5, 6, 2 and 1 are held now, so neither this fetch nor the next replaces anything.
  // They leave the order 5, 6, 1, 2, 4.
  fetch(2);
  fetch(4);
  EXPECT_EQ(files.returns, 2);
  // Was replaced earlier, so it has to be borrowed again, and file 5 goes.
  fetch(3);
  EXPECT_EQ(files.returns, 3);
  EXPECT_OK(vf.Close());
  // Eight loans in all: six first uses plus files 1 and 3 again. Three were returned by
  // replacement and Close gives back the remaining five.
  EXPECT_EQ(files.returns, files.lends);
}

TEST(ValueFetcher, CloseCombinesFailures) {
  Files files;
  for (uint64_t n = 1; n <= 2; n++) {
    MemFile f;
    WriteFile(&f, n, {"v"});
    files.bytes[n] = f.data;
  }
  // Has to come before the fetches, which are what create the read handles.
  files.failing_close_handles = true;
  ValueFetcher vf;
  vf.Init(&files, &files, {});
  ASSERT_OK(vf.Fetch(nullptr, base::BlobFileID{1}, 0, 0));
  ASSERT_OK(vf.Fetch(nullptr, base::BlobFileID{2}, 0, 0));
  platform::Error err = vf.Close();
  ASSERT_TRUE(err);
  // The first failure is the main error and the later one hangs off it as a secondary, so neither
  // is lost.
  EXPECT_EQ(err.Message(), "close 1");
  ASSERT_EQ(errors::Secondaries(err).size(), 1u);
  EXPECT_EQ(errors::Secondaries(err)[0].Message(), "close 2");
  // Both readers go back even though closing their handles failed.
  EXPECT_EQ(files.returns, 2);
}

TEST(ValueFetcher, DestroyedWithoutCloseIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds";
#endif
  Files files;
  MemFile f;
  WriteFile(&f, 1, {"v"});
  files.bytes[1] = f.data;
  // The fetch matters: it leaves the fetcher holding a reader when it goes out of scope.
  auto fetch_and_drop = [&] {
    ValueFetcher vf;
    vf.Init(&files, &files, {});
    ASSERT_OK(vf.Fetch(nullptr, base::BlobFileID{1}, 0, 0));
  };
  // The statement runs in a child process, so its loan does not show in this process's counters.
  EXPECT_DEATH(fetch_and_drop(), "blob value fetcher destroyed without Close");
  // A panic unwinding through the owner does not turn into an abort.
  EXPECT_THROW(
      {
        ValueFetcher vf;
        vf.Init(&files, &files, {});
        ASSERT_OK(vf.Fetch(nullptr, base::BlobFileID{1}, 0, 0));
        platform::ThrowPanic("unwinding");
      },
      platform::Panic);
  // Covers the unwinding case: the reader was given back even though Close was never called.
  EXPECT_EQ(files.returns, files.lends);
}

// Copies the live values of input file in to out, block by block.
platform::Result<FileWriterStats> Rewrite(Files* files, uint64_t in, uint64_t out, MemFile* f,
                                          const std::map<BlockID, std::vector<BlockValueID>>& live,
                                          const std::map<BlockID, uint64_t>& sizes = {}) {
  FileRewriter rw(base::BlobFileID{in}, base::DiskFileNum{in}, files, base::DiskFileNum{out},
                  std::make_unique<MemWritable>(f), {}, {});
  // The map yields block ids in ascending order, whatever order the caller wrote them in. Virtual
  // blocks have to be added that way, as the index encoder panics when ids go backwards.
  for (const auto& [b, ids] : live) {
    auto it = sizes.find(b);
    // A block without an entry in sizes is copied with a size of 0.
    if (platform::Error err = rw.CopyBlock(nullptr, b, it == sizes.end() ? 0 : it->second, ids);
        err) {
      // Close is called after a failed copy too, so the output is not left open. The copy error
      // stays the main one, and an error from Close is attached as a secondary.
      auto closed = rw.Close();
      return platform::Unexpected(closed ? err : errors::WithSecondary(err, closed.error()));
    }
  }
  return rw.Close();
}

// The one block of the rewritten file: values 1, 3 and 4 kept, the others emptied.
const std::string kRewrittenBlockDump = R"golden(block
 ├── columnar block header
 │    ├── 00-01: x 01       # version 1
 │    ├── 01-03: x 0100     # 1 columns
 │    ├── 03-07: x 05000000 # 5 rows
 │    ├── 07-08: x 03       # col 0: bytes
 │    └── 08-12: x 0c000000 # col 0: page start 12
 ├── data for column 0 (bytes)
 │    ├── offsets table
 │    │    ├── 12-13: x 01 # encoding: 1b
 │    │    ├── 13-14: x 00 # data[0] = 0 [19 overall]
 │    │    ├── 14-15: x 00 # data[1] = 0 [19 overall]
 │    │    ├── 15-16: x 0a # data[2] = 10 [29 overall]
 │    │    ├── 16-17: x 0a # data[3] = 10 [29 overall]
 │    │    ├── 17-18: x 14 # data[4] = 20 [39 overall]
 │    │    └── 18-19: x 1e # data[5] = 30 [49 overall]
 │    └── data
 │         ├── 19-19: x                      # data[0]:
 │         ├── 19-29: x 76616c7565312d616263 # data[1]: value1-abc
 │         ├── 29-29: x                      # data[2]:
 │         ├── 29-39: x 76616c7565332d616263 # data[3]: value3-abc
 │         └── 39-49: x 76616c7565342d616263 # data[4]: value4-abc
 └── 49-50: x 00 # block trailer padding
)golden";

TEST(FileRewriter, VirtualBlocksKeepHandles) {
  Files files;
  MemFile f;
  FileWriterOptions opts;
  // Each value is 10 bytes long; with this target the eight values split into two blocks of four.
  opts.flush_governor = block::FlushGovernor::MakeNoSizeClasses(60, 90);
  std::vector<std::string> values;
  for (int i = 0; i < 8; i++) values.push_back("value" + std::to_string(i) + "-abc");
  Written w = WriteFile(&f, 1, values, opts);
  ASSERT_EQ(w.stats.block_count, 2u);  // values 0-3 and 4-7
  files.bytes[1] = f.data;
  ASSERT_EQ(w.handles[4], (Handle{base::BlobFileID{1}, 10, 1, 0}));
  // Live: values 3 and 1 of block 0 (in any order), value 0 of block 1.
  const std::vector<size_t> kept = {1, 3, 4};
  const std::map<BlockID, std::vector<BlockValueID>> live = {{0, {3, 1}}, {1, {0}}};
  MemFile out;
  // Block 0 keeps its rows up to the highest live id: 0 to 3, with 0 and 2 emptied. Block 1's
  // value 0 then lands in row 4. An old value id is therefore still found by adding one offset per
  // virtual block, here 0 and 4.
  auto st = Rewrite(&files, 1, 2, &out, live);
  ASSERT_OK(st);
  EXPECT_EQ(st->block_count, 1u);
  EXPECT_EQ(st->value_count, 5u);  // empty, 1, empty, 3, block 1's 0
  EXPECT_EQ(st->file_len, out.data.size());

  // The rewritten file takes the input's id: its old handles resolve to the same values.
  files.bytes[2] = out.data;
  files.remap[1] = 2;
  auto r = FileReader::New(nullptr, std::make_unique<MemReadable>(out.data, nullptr),
                           FileReaderOptions{{nullptr, base::DiskFileNum{2}}});
  ASSERT_OK(r);
  auto layout = (*r)->Layout(nullptr);
  ASSERT_OK(layout);
  // The single block starts at 0 and is followed by its 5-byte trailer and then the index, so its
  // length is the index offset minus 5.
  EXPECT_EQ(*layout,
            "virtual blocks mapping:\n"
            "virtual block 0 -> physical block 0 (valueID offset: 0)\n"
            "virtual block 1 -> physical block 0 (valueID offset: 4)\n"
            "\n"
            "physical blocks:\n" +
                errors::Format("block 0: offset=0 length=%llu\n",
                               static_cast<unsigned long long>((*r)->IndexHandle().offset - 5)) +
                "values: 5\n" + kRewrittenBlockDump);
  ValueFetcher vf;
  vf.Init(&files, &files, {});
  // Fetches use the input's file id 1 and the old block and value ids, and the remapping leads
  // them to disk file 2.
  for (size_t i : kept) {
    auto v = vf.Fetch(nullptr, base::BlobFileID{1}, w.handles[i].block_id, w.handles[i].value_id);
    ASSERT_OK(v);
    EXPECT_EQ(*v, values[i]);
  }
  EXPECT_OK(vf.Close());

  // Rewriting the rewritten file again keeps the same handles.
  MemFile again;
  auto st2 = Rewrite(&files, 1, 3, &again, {{0, {3}}, {1, {0}}});
  ASSERT_OK(st2);
  files.bytes[3] = again.data;
  files.remap[1] = 3;
  ValueFetcher vf2;
  vf2.Init(&files, &files, {});
  EXPECT_EQ(*vf2.Fetch(nullptr, base::BlobFileID{1}, 0, 3), values[3]);
  EXPECT_EQ(*vf2.Fetch(nullptr, base::BlobFileID{1}, 1, 0), values[4]);
  // Virtual block 0 has offset 0, so id 5 means row 5, while the block's rows end at 4.
  EXPECT_TRUE(base::IsCorruptionError(vf2.Fetch(nullptr, base::BlobFileID{1}, 0, 5).error()));
  EXPECT_OK(vf2.Close());
}

TEST(FileRewriter, UnreferencedVirtualBlocks) {
  Files files;
  MemFile f;
  FileWriterOptions opts;
  opts.flush_governor = block::FlushGovernor::MakeNoSizeClasses(40, 90);
  std::vector<std::string> values;
  for (int i = 0; i < 6; i++) values.push_back(std::string(30, 'a' + i));
  Written w = WriteFile(&f, 1, values, opts);
  // The rest of the test uses block 2, so at least three blocks are needed.
  ASSERT_GE(w.stats.block_count, 3u);
  files.bytes[1] = f.data;
  MemFile out;
  // Only block 2 is copied; blocks 0 and 1 are passed over without a call.
  ASSERT_OK(Rewrite(&files, 1, 2, &out, {{2, {0}}}));
  files.bytes[2] = out.data;
  auto r = FileReader::New(nullptr, std::make_unique<MemReadable>(out.data, nullptr),
                           FileReaderOptions{{nullptr, base::DiskFileNum{2}}});
  ASSERT_OK(r);
  block::ReadEnv env;
  auto ib = (*r)->ReadIndexBlock(nullptr, env, nullptr);
  ASSERT_OK(ib);
  const IndexBlockDecoder* idx = IndexDecoderOf(*ib);
  // Skipped blocks still get an entry, so a virtual block id can be used directly as an index: the
  // highest id, 2, gives a count of 3.
  ASSERT_EQ(idx->VirtualBlockCount(), 3u);
  for (BlockID v : {0u, 1u}) {
    // 0xffffffff in place of a physical block marks a virtual block with no live values.
    EXPECT_EQ(*idx->RemapVirtualBlockID(v), (std::pair<uint32_t, uint32_t>{0xffffffff, 0}));
  }
  EXPECT_TRUE(base::IsCorruptionError(idx->RemapVirtualBlockID(3).error()));
  // The decoder was obtained from this buffer, so idx must not be used from here on.
  ib->Release();

  files.remap[1] = 2;
  ValueFetcher vf;
  vf.Init(&files, &files, {});
  // Finds the first value written to block 2, which has id 0 there. The loop has no bound of its
  // own and relies on the block count asserted above.
  size_t in_block2 = 0;
  while (w.handles[in_block2].block_id != 2) in_block2++;
  EXPECT_EQ(*vf.Fetch(nullptr, base::BlobFileID{1}, 2, 0), values[in_block2]);
  auto v = vf.Fetch(nullptr, base::BlobFileID{1}, 0, 0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "blob file indicates virtual block ID 0 in B000001 should be unreferenced");
  EXPECT_OK(vf.Close());

  // A live value that is empty in the input is an inconsistency of the caller.
  MemFile f2;
  // Value 1 is empty. Rewriting empties the rows of dropped values, so a live value that is itself
  // empty could not be told from a dropped one, and the rewriter refuses it.
  Written w2 = WriteFile(&f2, 5, {"x", ""});
  files.bytes[5] = f2.data;
  MemFile out2;
  auto st = Rewrite(&files, 5, 6, &out2, {{0, {1}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "value is empty");
}

TEST(IndexBlock, EncodingAndDamage) {
  IndexBlockEncoder e;
  e.Init();
  e.AddBlockHandle({0, 95});
  // Has to start right after the previous block and its trailer: 0 + 95 + 5 = 100. The next would
  // have to start at 100 + 45 + 5 = 150, which is why 151 is refused.
  e.AddBlockHandle({100, 45});
  EXPECT_THROW(e.AddBlockHandle({151, 3}), platform::Panic);
  const std::string_view b = e.Finish();
  EXPECT_EQ(b.size(), e.Size());
  // V=0 | header: version 1, 2 columns, 2 rows | uint at 21, uint at 21 | no mapping rows |
  // offsets 0, 100, 150 in width 1 | padding.
  EXPECT_EQ(Hex(b),
            "00000000"
            "01020002000000"
            "0215000000"
            "0215000000"
            "01006496"
            "00");
  // The decoder is given an aligned copy, which the test can also damage without touching the
  // encoder's bytes.
  colblk::AlignedBuf buf;
  buf.ResizeZeroed(b.size());
  std::memcpy(buf.data(), b.data(), b.size());
  IndexBlockDecoder d;
  ASSERT_OK(d.Init(buf.view()));
  EXPECT_EQ(d.BlockCount(), 2u);
  // The length is not stored but derived from neighbouring offsets: 150 - 100 - 5 = 45.
  EXPECT_EQ(*d.BlockHandle(1), (block::Handle{100, 45}));
  // Three offsets describe only two blocks; the last one is just the end of the second.
  EXPECT_TRUE(base::IsCorruptionError(d.BlockHandle(2).error()));
  // The index has no virtual blocks, so even id 0 is out of range.
  EXPECT_TRUE(base::IsCorruptionError(d.RemapVirtualBlockID(0).error()));

  EXPECT_THROW(
      {
        IndexBlockEncoder v;
        v.Init();
        v.AddVirtualBlockMapping(2, 0, 0);
        v.AddVirtualBlockMapping(1, 0, 0);
      },
      platform::Panic);

  // Offsets that leave no room for a trailer are corruption, not a huge read.
  std::string damaged(buf.view());
  // The last byte is padding, so the one before it is the final offset. 0x66 is 102, which leaves
  // 2 bytes after offset 100, and taking off the 5-byte trailer would wrap around.
  damaged[damaged.size() - 2] = 0x66;  // the last offset, now 2 past the one before
  std::memcpy(buf.data(), damaged.data(), damaged.size());
  // Init does not look at the offsets, so the damage is only found when the block's handle is
  // asked for.
  ASSERT_OK(d.Init(buf.view()));
  EXPECT_TRUE(base::IsCorruptionError(d.BlockHandle(1).error()));
  // A virtual block count the column cannot hold fails Init.
  block::StoreLE32(buf.data(), 1000);
  EXPECT_TRUE(d.Init(buf.view()));
}

// Dumps of both block kinds: an index without and with virtual blocks, a value block.
TEST(BlockDump, IndexAndValueBlocks) {
  // Returns the dump, or the message of an error, so that a failure appears in the comparison as
  // readable text.
  auto dump = [](std::string_view b, bool index) -> std::string {
    colblk::AlignedBuf buf;
    buf.ResizeZeroed(b.size());
    std::memcpy(buf.data(), b.data(), b.size());
    platform::Result<std::string> s;
    if (index) {
      IndexBlockDecoder d;
      if (platform::Error err = d.Init(buf.view()); err) return err.Message();
      s = d.DebugString();
    } else {
      ValueBlockDecoder d;
      if (platform::Error err = d.Init(buf.view()); err) return err.Message();
      s = d.DebugString();
    }
    return s ? *s : s.error().Message();
  };
  IndexBlockEncoder plain, mapped;
  plain.Init();
  plain.AddBlockHandle({0, 95});
  plain.AddBlockHandle({100, 45});
  mapped.Init();
  mapped.AddBlockHandle({0, 95});
  // Id 1 is skipped and is filled in as unreferenced. Each entry packs the value id offset into
  // the high 32 bits and the physical block into the low ones: offset 3 in block 0 is 3 * 2^32 =
  // 12884901888, and the skipped id shows as 4294967295.
  mapped.AddVirtualBlockMapping(0, 0, 0);
  mapped.AddVirtualBlockMapping(2, 0, 3);
  ValueBlockEncoder values;
  values.Init();
  values.AddValue("v1");
  values.AddValue("");
  // The explicit length keeps the zero byte, which would otherwise end the string. Such bytes are
  // dumped quoted and escaped, while v1 is printed as it is.
  values.AddValue(std::string("\x00\xff", 2));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dump(plain.Finish(), true), R"golden(index-block-decoder
 └── index block header
      ├── 00-04: x 00000000 # virtual block count: 0
      ├── columnar block header
      │    ├── 04-05: x 01       # version 1
      │    ├── 05-07: x 0200     # 2 columns
      │    ├── 07-11: x 02000000 # 2 rows
      │    ├── 11-12: x 02       # col 0: uint
      │    ├── 12-16: x 15000000 # col 0: page start 21
      │    ├── 16-17: x 02       # col 1: uint
      │    └── 17-21: x 15000000 # col 1: page start 21
      ├── data for column 0 (uint)
      ├── data for column 1 (uint)
      │    ├── 21-22: x 01 # encoding: 1b
      │    ├── 22-23: x 00 # data[0] = 0
      │    ├── 23-24: x 64 # data[1] = 100
      │    └── 24-25: x 96 # data[2] = 150
      └── 25-26: x 00 # block padding byte
)golden"},
      {dump(mapped.Finish(), true), R"golden(index-block-decoder
 └── index block header
      ├── 00-04: x 03000000 # virtual block count: 3
      ├── columnar block header
      │    ├── 04-05: x 01       # version 1
      │    ├── 05-07: x 0200     # 2 columns
      │    ├── 07-11: x 01000000 # 1 rows
      │    ├── 11-12: x 02       # col 0: uint
      │    ├── 12-16: x 15000000 # col 0: page start 21
      │    ├── 16-17: x 02       # col 1: uint
      │    └── 17-21: x 30000000 # col 1: page start 48
      ├── data for column 0 (uint)
      │    ├── 21-22: x 08               # encoding: 8b
      │    ├── 22-24: x 0000             # padding (aligning to 64-bit boundary)
      │    ├── 24-32: x 0000000000000000 # data[0] = 0
      │    ├── 32-40: x ffffffff00000000 # data[1] = 4294967295
      │    └── 40-48: x 0000000003000000 # data[2] = 12884901888
      ├── data for column 1 (uint)
      │    ├── 48-49: x 01 # encoding: 1b
      │    ├── 49-50: x 00 # data[0] = 0
      │    └── 50-51: x 64 # data[1] = 100
      └── 51-52: x 00 # block padding byte
)golden"},
      {dump(values.Finish(), false), R"golden(blob-value-block-decoder
 └── blob value block header
      ├── columnar block header
      │    ├── 00-01: x 01       # version 1
      │    ├── 01-03: x 0100     # 1 columns
      │    ├── 03-07: x 03000000 # 3 rows
      │    ├── 07-08: x 03       # col 0: bytes
      │    └── 08-12: x 0c000000 # col 0: page start 12
      ├── data for column 0 (bytes)
      │    ├── offsets table
      │    │    ├── 12-13: x 01 # encoding: 1b
      │    │    ├── 13-14: x 00 # data[0] = 0 [17 overall]
      │    │    ├── 14-15: x 02 # data[1] = 2 [19 overall]
      │    │    ├── 15-16: x 02 # data[2] = 2 [19 overall]
      │    │    └── 16-17: x 04 # data[3] = 4 [21 overall]
      │    └── data
      │         ├── 17-19: x 7631 # data[0]: v1
      │         ├── 19-19: x      # data[1]:
      │         └── 19-21: x 00ff # data[2]: "\x00\xff"
      └── 21-22: x 00 # block padding byte
)golden"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace varnel::sstable::blob
