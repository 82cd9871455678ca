// The purge list as read from disk or from an upload: any text is refused naming its line, or
// read into canonical entries that write out and read back the same.
#include "fuzz/fuzz.h"
#include "internal/backup/purge_list.h"

namespace {

namespace backup = korvane::backup;

// True for exactly 32 lower-case hex digits with hyphens at offsets 8, 13, 18 and 23, which is the
// 8-4-4-4-12 grouping: each offset is the one before plus a group and its hyphen, as in 8 + 1 + 4
// = 13.
bool Canonical(const std::string& uuid) {
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); i++) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  backup::PurgeList list = {{"01234567-89ab-cdef-0123-456789abcdef", 1'700'000'000'000},
                            {"ffffffff-ffff-ffff-ffff-ffffffffffff", backup::kZeroTimeMs}};
  return {
      backup::FormatPurgeList(list),
      "# c\n\n0123456789ABCDEF0123456789ABCDEF   2024-02-29T23:59:59.999+01:00 \r\n",
      "01234567-89ab-cdef-0123-456789abcdef yesterday\nnot-a-uuid 2024-01-01T00:00:00Z\n",
      "00000000000000000000000000000000 0000-01-01T00:00:00Z\n"
      "11111111111111111111111111111111 9999-12-31T23:59:59Z",
      std::string(70000, 'a') + "\n",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = backup::ParsePurgeList(fuzz::AsString(data, size));
  if (!list) {
    const std::string msg = list.error().Message();
    // A refusal counts as correct only if it names a line.
    FUZZ_CHECK_MSG(msg.starts_with("purge list line "), msg);
    return 0;
  }
  for (const auto& [uuid, ms] : *list) {
    FUZZ_CHECK_MSG(Canonical(uuid), uuid);
    FUZZ_CHECK(ms % 1000 == 0);
  }
  // The text form has whole seconds, so a time with milliseconds left in it would come back
  // different here.
  const std::string text = backup::FormatPurgeList(*list);
  auto back = backup::ParsePurgeList(text);
  FUZZ_CHECK_MSG(back.has_value(), back.error().Message());
  FUZZ_CHECK_MSG(*back == *list, text);
  return 0;
}
