// The footer parser over any bytes, taken as the tail of a file. Input: a byte that sets how far
// the file extends before the bytes (0 to 255 KiB), then the bytes.
//
// Checked: parsing fails only with corruption errors; a parsed footer lies at the end of the
// file, its handles lie within the file, and encoding it again gives the same footer bytes
// (the zero padding after the handles is not checked, so those bytes are compared decoded).
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/footer.h"

using namespace varnel;

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  for (uint32_t f = 1; f <= static_cast<uint32_t>(sstable::kTableFormatMax); f++) {
    for (auto t :
         {sstable::block::ChecksumType::kCRC32c, sstable::block::ChecksumType::kXXHash64}) {
      sstable::Footer footer;
      footer.format = static_cast<sstable::TableFormat>(f);
      footer.checksum = t;
      footer.attributes = 0x1234;
      footer.metaindex_bh = {70000, 300};
      footer.index_bh = {70305, 4000};
      char buf[120];
      seeds.push_back(std::string(1, '\x01') + std::string(footer.Encode(buf)));
    }
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint64_t before = uint64_t{in.Byte()} << 10;
  const std::string tail(in.Rest());
  const uint64_t file_size = before + tail.size();
  platform::Result<sstable::Footer> f = sstable::ParseFooter(tail, before, file_size);
  if (!f) {
    FUZZ_CHECK_MSG(base::IsCorruptionError(f.error()), f.error().Message());
    return 0;
  }
  const size_t n = sstable::FooterSize(f->format);
  FUZZ_CHECK(f->footer_bh.length == n && f->footer_bh.offset + n == file_size);
  FUZZ_CHECK(f->metaindex_bh.offset + f->metaindex_bh.length <= file_size);
  FUZZ_CHECK(f->index_bh.offset + f->index_bh.length <= file_size);
  char buf[120];
  const std::string_view again = f->Encode(buf);
  platform::Result<sstable::Footer> g = sstable::ParseFooter(again, before, file_size);
  FUZZ_CHECK_MSG(g.has_value(), g.error().Message());
  FUZZ_CHECK(g->format == f->format && g->checksum == f->checksum &&
             g->attributes == f->attributes && g->metaindex_bh == f->metaindex_bh &&
             g->index_bh == f->index_bh);
  // LevelDB's footer stores no version; the bytes before its magic are ignored.
  const size_t fixed = f->format == sstable::TableFormat::kLevelDB ? 8 : 12;
  FUZZ_CHECK(again.substr(again.size() - fixed) ==
             std::string_view(tail).substr(tail.size() - fixed));
  return 0;
}
