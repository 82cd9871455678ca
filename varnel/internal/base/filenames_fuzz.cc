// Store file names: any name parses without harm, and a parsed name made again parses to the
// same type and number.
#include "fuzz/fuzz.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/vfs/vfs.h"

namespace {

using varnel::base::DiskFileNum;
using varnel::base::FileType;

// kLog is left out because MakeFilename panics for it.
constexpr FileType kNamedTypes[] = {FileType::kLock,    FileType::kTable,   FileType::kManifest,
                                    FileType::kOptions, FileType::kOldTemp, FileType::kTemp,
                                    FileType::kBlob};

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  for (FileType t : kNamedTypes) {
    // Covers zero, a padded number, one wider than the six-digit padding and the largest 64-bit
    // value.
    for (uint64_t n : {uint64_t{0}, uint64_t{7}, uint64_t{123456789}, UINT64_MAX}) {
      seeds.push_back(varnel::base::MakeFilename(t, DiskFileNum{n}));
      seeds.push_back("db/" + varnel::base::MakeFilename(t, DiskFileNum{n}));
    }
  }
  seeds.push_back("000012.log");
  // One more than UINT64_MAX, so its number must fail to parse.
  seeds.push_back("18446744073709551616.sst");
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const varnel::vfs::FS& fs = *varnel::vfs::Default();
  std::string_view path = fuzz::AsString(data, size);
  varnel::base::ParsedFilename p = varnel::base::ParseFilename(fs, path);
  std::string_view base =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // A base name that is wholly digits is also checked as a bare number. Leading zeros vanish in
  // to_string, so values are compared, not text.
  if (std::optional<DiskFileNum> n = varnel::base::ParseDiskFileNum(base)) {
    FUZZ_CHECK(varnel::base::ParseDiskFileNum(std::to_string(uint64_t(*n))) == n);
  }
  if (!p.ok) return 0;
  // kLog comes back only with ok false, so MakeFilename below cannot panic on it.
  FUZZ_CHECK(p.type != FileType::kLog);
  std::string again = varnel::base::MakeFilename(p.type, p.num);
  varnel::base::ParsedFilename q = varnel::base::ParseFilename(fs, again);
  // The names may differ, as "7.sst" is made again as "000007.sst"; only type and number must
  // match.
  FUZZ_CHECK_MSG(q.ok && q.type == p.type && q.num == p.num, again);
  (void)varnel::base::String(p.type);
  return 0;
}
