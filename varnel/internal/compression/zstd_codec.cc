#include <zstd.h>

#include <mutex>
#include <vector>

#include "platform/sync/free_list.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/compression/codecs.h"

namespace varnel::compression::internal {
namespace {

// The encoder's four speed classes, mapped onto the library's levels.
int ZstdLibraryLevel(int level) {
  if (level <= 2) return 1;  // fastest
  if (level <= 5) return 3;  // default
  if (level <= 9) return 7;  // better compression
  return 11;                 // best compression
}

// Encoder contexts are costly to build (their tables are allocated on first use), so closed
// compressors hand theirs back here.
class CCtxPool {
 public:
  static CCtxPool& Get() {
    static CCtxPool* const pool = new CCtxPool();
    return *pool;
  }
  ZSTD_CCtx* Take() {
    if (ZSTD_CCtx* c = free_.Take()) return c;
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) platform::Panicf("zstd: out of memory");
    return c;
  }
  void Put(ZSTD_CCtx* c) {
    if (!free_.Put(c)) ZSTD_freeCCtx(c);
  }

 private:
  platform::sync::FreeList<ZSTD_CCtx, 32> free_;
};

class ZstdCompressor final : public Compressor {
 public:
  explicit ZstdCompressor(int level) : level_(level), cctx_(CCtxPool::Get().Take()) {
    // A pooled context starts afresh: nothing but the level is set.
    Check(ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters));
    Check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, ZstdLibraryLevel(level)));
  }
  ~ZstdCompressor() override { Close(); }

  void Close() override {
    if (cctx_ != nullptr) CCtxPool::Get().Put(cctx_);
    cctx_ = nullptr;
  }

  Setting Compress(std::string* dst, std::string_view src) override {
    if (cctx_ == nullptr) platform::Panicf("zstd: compressor used after Close");
    const size_t bound = ZSTD_compressBound(src.size());
    ResizeUninitialized(dst, kMaxVarintLen64 + bound);
    uint8_t* out = reinterpret_cast<uint8_t*>(dst->data());
    const size_t prefix = PutUvarint(out, src.size());
    const size_t n = ZSTD_compress2(cctx_, out + prefix, bound, src.data(), src.size());
    Check(n);
    dst->resize(prefix + n);
    return Setting{Algorithm::kZstd, static_cast<uint8_t>(level_)};
  }

 private:
  static void Check(size_t r) {
    if (ZSTD_isError(r)) platform::Panicf("zstd: %s", ZSTD_getErrorName(r));
  }

  int64_t level_;
  ZSTD_CCtx* cctx_;
};

platform::Error ErrInvalidLength() {
  return base::CorruptionErrorf("varnel: compression block has invalid length");
}

class ZstdDecompressorImpl final : public Decompressor {
 public:
  void Close() override {}

  platform::Error DecompressInto(std::span<uint8_t> buf, std::string_view compressed) override {
    Uvarint v = ReadUvarint(compressed);
    if (v.len == 0 || v.value > kMaxDecodedLen) return ErrInvalidLength();
    if (v.value != buf.size()) return UnexpectedBuffer("varnel/table", nullptr, buf);
    compressed.remove_prefix(v.len);
    // One decoder per thread: decoding to a fixed buffer allocates nothing beyond the
    // context itself, whatever the frame header claims.
    thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(),
                                                                         ZSTD_freeDCtx);
    if (!dctx) platform::Panicf("zstd: out of memory");
    const size_t n = ZSTD_decompressDCtx(dctx.get(), buf.data(), buf.size(), compressed.data(),
                                         compressed.size());
    if (ZSTD_isError(n)) {
      // A failed frame can leave the context mid-way; the next call starts over.
      (void)ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
      return base::CorruptionErrorf("zstd: %s", ZSTD_getErrorName(n));
    }
    if (n != buf.size()) return UnexpectedBuffer("varnel/table", buf.data(), buf);
    return {};
  }

  platform::Result<size_t> DecompressedLen(std::string_view compressed) override {
    Uvarint v = ReadUvarint(compressed);
    if (v.len == 0 || v.value > kMaxDecodedLen) return platform::Unexpected(ErrInvalidLength());
    return static_cast<size_t>(v.value);
  }
};

}  // namespace

std::unique_ptr<Compressor> NewZstdCompressor(int level) {
  return std::make_unique<ZstdCompressor>(level);
}

Decompressor* ZstdDecompressor() {
  static ZstdDecompressorImpl d;
  return &d;
}

}  // namespace varnel::compression::internal
