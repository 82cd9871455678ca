/*
 * Adapts the platform's MinLZ block functions to the Compressor and Decompressor interfaces.
 * Sources over MinLZ's block limit are encoded with Snappy instead, so the Setting that Compress
 * returns, not the one asked for, tells which decoder a block needs. A block states its own
 * decoded length: a caller sizes its buffer by DecompressedLen and then passes it to
 * DecompressInto, which insists on an exact match.
 */
#include "platform/minlz/minlz.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/compression/codecs.h"

namespace varnel::compression::internal {
namespace {

class MinLZCompressor final : public Compressor {
 public:
  explicit MinLZCompressor(int level) : level_(level) {}
  void Close() override {}

  Setting Compress(std::string* dst, std::string_view src) override {
    if (src.size() > platform::minlz::kMaxBlockSize) {
      SnappyEncode(dst, src);
      return kPresetSnappy;
    }
    // Encode writes into a fixed span, so dst first gets the worst-case size and is cut to the
    // bytes written afterwards.
    ResizeUninitialized(dst, platform::minlz::MaxEncodedLen(src.size()));
    auto n = platform::minlz::Encode(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(dst->data()), dst->size()), src, level_);
    if (!n) platform::Panicf("minlz compression: %s", n.error().Message().c_str());
    dst->resize(*n);
    return Setting{Algorithm::kMinLZ, static_cast<uint8_t>(level_)};
  }

 private:
  int level_;
};

platform::Error NoOutput(std::span<uint8_t> buf) {
  return UnexpectedBuffer("varnel/table", nullptr, buf);
}

class MinLZDecompressorImpl final : public Decompressor {
 public:
  void Close() override {}

  platform::Error DecompressInto(std::span<uint8_t> buf, std::string_view compressed) override {
    // A block that does not decode, or not to exactly the buffer, leaves no output there; the
    // decoder's own error is kept for diagnosis.
    auto n = platform::minlz::DecodedLen(compressed);
    if (!n) return platform::errors::WithSecondary(NoOutput(buf), n.error());
    if (*n != buf.size()) return NoOutput(buf);
    if (platform::Error err = platform::minlz::Decode(buf, compressed); err) {
      return platform::errors::WithSecondary(NoOutput(buf), err);
    }
    return {};
  }

  platform::Result<size_t> DecompressedLen(std::string_view compressed) override {
    auto n = platform::minlz::DecodedLen(compressed);
    // The mark is what lets IsCorruptionError recognise a bad block.
    if (!n) return platform::Unexpected(base::MarkCorruptionError(n.error()));
    return *n;
  }
};

}  // namespace

std::unique_ptr<Compressor> NewMinLZCompressor(int level) {
  return std::make_unique<MinLZCompressor>(level);
}

Decompressor* MinLZDecompressor() {
  // Shared by all callers, which must not delete it; it has no fields, so calls cannot disturb
  // each other.
  static MinLZDecompressorImpl d;
  return &d;
}

}  // namespace varnel::compression::internal
