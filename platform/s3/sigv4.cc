#include "platform/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/text/text.h"

namespace platform::s3 {

namespace {

std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Header values are signed with their surrounding blanks removed and inner runs folded to one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string SigningKey(const SignRequest& r) {
  std::string key = HMAC256("AWS4" + r.secret_access_key, r.amz_date.substr(0, 8));
  key = HMAC256(key, r.region);
  key = HMAC256(key, r.service);
  return HMAC256(key, "aws4_request");
}

std::string Scope(const SignRequest& r) {
  return r.amz_date.substr(0, 8) + "/" + r.region + "/" + r.service + "/aws4_request";
}

}  // namespace

std::string URIEncode(std::string_view s, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return platform::text::Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : query) enc.emplace_back(URIEncode(k, false), URIEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

Signature Sign(const SignRequest& r) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : r.headers) headers.emplace_back(platform::text::Lower(k), TrimValue(v));
  std::sort(headers.begin(), headers.end());
  Signature s;
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!s.signed_headers.empty()) s.signed_headers.push_back(';');
    s.signed_headers += k;
  }
  s.canonical_request = r.method + "\n" + r.path + "\n" + CanonicalQuery(r.query) + "\n" +
                        canonical_headers + "\n" + s.signed_headers + "\n" + r.payload_hash;
  std::string scope = Scope(r);
  s.string_to_sign =
      "AWS4-HMAC-SHA256\n" + r.amz_date + "\n" + scope + "\n" + SHA256Hex(s.canonical_request);
  std::string sig = HMAC256(SigningKey(r), s.string_to_sign);
  s.signature = platform::text::Hex(sig);
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + r.access_key_id + "/" + scope +
                    ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
  return s;
}

ChunkSigner::ChunkSigner(const SignRequest& r, std::string seed)
    : key_(SigningKey(r)),
      head_("AWS4-HMAC-SHA256-PAYLOAD\n" + r.amz_date + "\n" + Scope(r) + "\n"),
      previous_(std::move(seed)) {}

std::string ChunkSigner::StringToSign(std::string_view data_hash) const {
  std::string s = head_ + previous_ + "\n" + kEmptyPayloadHash + "\n";
  s.append(data_hash);
  return s;
}

std::string ChunkSigner::Next(std::string_view data_hash) {
  previous_ = platform::text::Hex(HMAC256(key_, StringToSign(data_hash)));
  return previous_;
}

std::string ChunkHeader(size_t size, std::string_view signature) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%zx", size);
  std::string h = hex;
  h += ";chunk-signature=";
  h.append(signature);
  h += "\r\n";
  return h;
}

int64_t ChunkedLength(int64_t length, int64_t chunk) {
  // "<hex size>;chunk-signature=<64 hex digits>\r\n" <bytes> "\r\n"
  auto framed = [](int64_t n) {
    int digits = 1;
    for (int64_t v = n; v >= 16; v /= 16) digits++;
    return digits + 17 + 64 + 2 + n + 2;
  };
  int64_t full = length / chunk;
  int64_t total = full * framed(chunk);
  if (length % chunk != 0) total += framed(length % chunk);
  return total + framed(0);
}

}  // namespace platform::s3
