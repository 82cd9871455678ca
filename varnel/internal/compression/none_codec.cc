/*
 * Stores blocks as they are, so that uncompressed data passes through the same interfaces as the
 * real codecs.
 */
#include <cstring>

#include "varnel/internal/compression/codecs.h"

namespace varnel::compression::internal {
namespace {

class NoneCompressor final : public Compressor {
 public:
  void Close() override {}
  Setting Compress(std::string* dst, std::string_view src) override {
    dst->assign(src);
    return kPresetNone;
  }
};

class NoneDecompressorImpl final : public Decompressor {
 public:
  void Close() override {}
  platform::Error DecompressInto(std::span<uint8_t> buf, std::string_view compressed) override {
    // With no header to consult, the block's own size is the decoded length.
    if (buf.size() != compressed.size()) return UnexpectedBuffer("varnel", compressed.data(), buf);
    // Nothing is copied when the block already sits in buf, or when both are empty and the
    // pointers may be null; memmove allows a partial overlap.
    if (!buf.empty() && static_cast<const void*>(buf.data()) != compressed.data()) {
      std::memmove(buf.data(), compressed.data(), buf.size());
    }
    return {};
  }
  platform::Result<size_t> DecompressedLen(std::string_view compressed) override {
    return compressed.size();
  }
};

}  // namespace

std::unique_ptr<Compressor> NewNoneCompressor() { return std::make_unique<NoneCompressor>(); }

Decompressor* NoneDecompressor() {
  static NoneDecompressorImpl d;
  return &d;
}

}  // namespace varnel::compression::internal
