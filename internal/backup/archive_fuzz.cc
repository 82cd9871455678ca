// Backup archives (the tar stream inside the compression): any input is refused as damage or as
// a newer format, or yields a manifest whose every file was read and matched; nothing crashes.
#include <openssl/sha.h>

#include "fuzz/fuzz.h"
#include "internal/backup/archive.h"
#include "platform/tar/tar.h"

namespace {

namespace backup = korvane::backup;
namespace errors = platform::errors;

std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A tar of the members, followed by a manifest that lists them truthfully.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& members,
                    bool manifest = true) {
  platform::io::StringWriter out;
  auto w = platform::tar::Writer::New(out);
  FUZZ_CHECK(w.has_value());
  backup::Manifest m;
  m.format = 1;
  m.created_at = 1765767658;
  m.server_version = "0.1.0";
  for (const auto& [name, content] : members) {
    FUZZ_CHECK((*w)->WriteHeader(name, content.size(), 0, 0600).ok());
    FUZZ_CHECK((*w)->Write(content).ok());
    m.files.push_back({name, static_cast<int64_t>(content.size()), Sha256Hex(content)});
  }
  if (manifest) {
    std::string text = backup::ManifestJSON(m);
    FUZZ_CHECK((*w)->WriteHeader("MANIFEST.json", text.size(), m.created_at, 0600).ok());
    FUZZ_CHECK((*w)->Write(text).ok());
  }
  FUZZ_CHECK((*w)->Close().ok());
  return out.str();
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  return {
      Archive({}),
      Archive({{"db/000001.log", "hello"}, {"db/sub/MANIFEST-000002", std::string(700, 'm')}}),
      Archive({{"db/" + std::string(120, 'n'), "long"}}),
      Archive({{"db/a", "x"}, {"db/../b", "y"}}),
      Archive({{"db/a", "x"}}, false),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::io::StringReader in(fuzz::AsString(data, size));
  auto m = backup::ReadArchive(in, "");
  if (!m) {
    const std::string msg = m.error().Message();
    FUZZ_CHECK_MSG(errors::Is(m.error(), backup::ErrDamaged()) || msg.starts_with("backup format "),
                   msg);
    return 0;
  }
  FUZZ_CHECK(m->format <= backup::kArchiveFormat);
  // Whatever was accepted names a place inside the directory it would be extracted into.
  for (const backup::FileSum& f : m->files) {
    FUZZ_CHECK_MSG(f.name.starts_with("db/") &&
                       ("/" + f.name + "/").find("/../") == std::string::npos &&
                       f.name.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos,
                   f.name);
  }
  return 0;
}
