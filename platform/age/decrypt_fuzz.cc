// age files: any input is either refused as damage or a wrong key, or decrypts; a header that
// parses serialises back to the very bytes its MAC covers; what decrypts re-encrypts to a file
// that decrypts to the same bytes.
#include "fuzz/fuzz.h"
#include "platform/age/age.h"
#include "platform/age/header.h"

namespace {

using platform::age::DecryptReader;
using platform::age::EncryptWriter;
using platform::age::X25519Identity;

// Built once, on first use. The fixed secret gives the same identity in every run, so seeds and
// saved inputs stay decryptable.
const X25519Identity& Identity() {
  static const X25519Identity id = [] {
    std::array<uint8_t, 32> secret;
    secret.fill(0x42);
    return *X25519Identity::FromSecret(secret);
  }();
  return id;
}

// Failure at any step trips a check, as encrypting has no input it may refuse. The output is taken
// only after Close has succeeded.
std::string Encrypt(std::string_view plain) {
  platform::io::StringWriter out;
  auto w = EncryptWriter::New(out, Identity().recipient());
  FUZZ_CHECK(w.has_value());
  FUZZ_CHECK((*w)->Write(plain).ok());
  FUZZ_CHECK((*w)->Close().ok());
  return out.str();
}

// Returns nullopt for a permitted refusal; any other error trips a check. A missing identity may
// only be reported by New, while Read may fail with damage alone.
std::optional<std::string> Decrypt(std::string_view file) {
  platform::io::StringReader in(file);
  auto r = DecryptReader::New(in, Identity());
  if (!r) {
    FUZZ_CHECK_MSG(platform::errors::Is(r.error(), platform::age::ErrDamaged()) ||
                       platform::errors::Is(r.error(), platform::age::ErrNoIdentityMatched()),
                   r.error().Message());
    return std::nullopt;
  }
  std::string out, buf(10000, '\0');
  while (true) {
    // A zero count marks the end. Bytes gathered before a later failure are dropped with the
    // nullopt.
    auto n = (*r)->Read(buf);
    if (!n) {
      FUZZ_CHECK_MSG(platform::errors::Is(n.error(), platform::age::ErrDamaged()),
                     n.error().Message());
      return std::nullopt;
    }
    if (*n == 0) return out;
    out.append(buf, 0, *n);
  }
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  // Empty, short, one full 64 KiB payload chunk, and one byte beyond it.
  for (size_t n : {0, 9, 65536, 65537}) seeds.push_back(Encrypt(std::string(n, 'a')));
  // A header with a foreign stanza (two arguments, empty body) ahead of the X25519 one, and no
  // payload after it.
  seeds.push_back(
      "age-encryption.org/v1\n-> other arg\n\n-> X25519 "
      "e06Qm75//kTEZaIgA31gjuNYl9Me+XLwf3SJLLD3PxM\nzw3s2oNQfzumwYB4fSZ7NIniyYSQyvVWqCurxhFsnK4\n"
      "--- 687MrlX0uGrj91aFZePO4qTMKTILpwUy5koJUgtFYww\n");
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsString(data, size);
  size_t scanned = 0;
  // Without a complete MAC line the length is 0 and Parse is skipped, but Decrypt below still gets
  // the input.
  if (size_t len = platform::age::header::HeaderLength(in, &scanned); len != 0) {
    auto h = platform::age::header::Parse(in.substr(0, len));
    if (h) {
      FUZZ_CHECK(!h->stanzas.empty());
      FUZZ_CHECK(platform::age::header::SerializeWithoutMAC(h->stanzas) ==
                 in.substr(0, h->mac_covered));
    } else {
      FUZZ_CHECK(platform::errors::Is(h.error(), platform::age::ErrDamaged()));
    }
  }
  if (std::optional<std::string> plain = Decrypt(in)) {
    // Only the plaintexts are compared, since age draws fresh keys for each file and the two
    // encrypted forms differ.
    FUZZ_CHECK(Decrypt(Encrypt(*plain)) == plain);
  }
  return 0;
}
