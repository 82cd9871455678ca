#include "varnel/internal/base/error.h"
#include "varnel/internal/compression/codecs.h"

namespace varnel::compression::internal {
namespace {

class MinLZDecompressorImpl final : public Decompressor {
 public:
  void Close() override {}
  platform::Error DecompressInto(std::span<uint8_t>, std::string_view) override {
    return base::CorruptionErrorf("minlz: decoder not available yet");
  }
  platform::Result<size_t> DecompressedLen(std::string_view) override {
    return platform::Unexpected(base::CorruptionErrorf("minlz: decoder not available yet"));
  }
};

}  // namespace

std::unique_ptr<Compressor> NewMinLZCompressor(int level) {
  platform::Panicf("minlz compression: encoder not available yet");
}

Decompressor* MinLZDecompressor() {
  static MinLZDecompressorImpl d;
  return &d;
}

}  // namespace varnel::compression::internal
