// Request signing with signature version 4, the way S3-compatible object stores check it.
//
// The canonical request, the string to sign and the Authorization header are built exactly as
// the signature's definition writes them, and are returned as texts so that tests compare them
// byte for byte with independent signers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::s3 {

// RFC 3986 percent-encoding: unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other byte
// becomes %XX with upper-case digits; '/' stays when keep_slash.
std::string URIEncode(std::string_view s, bool keep_slash);

// The hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);
// The hex SHA-256 of no bytes.
inline constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// In place of the hash: a body the signature does not cover.
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// In place of the hash: a body sent as signed chunks (Content-Encoding: aws-chunked).
inline constexpr const char* kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";

struct SignRequest {
  std::string method;  // "GET", "PUT", ...
  // The path as sent: already encoded, each segment once ("/bucket/a%20b/c").
  std::string path;
  // The query's parameters, unencoded; they are sorted and encoded here.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign, names in any case; host and x-amz-date and x-amz-content-sha256 among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // the value of x-amz-content-sha256
  std::string amz_date;      // "20130524T000000Z"
  std::string region;        // "us-east-1"
  std::string service = "s3";
  std::string access_key_id;
  std::string secret_access_key;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;       // hex
  std::string authorization;   // the Authorization header's value
};

// The query string as it is sent and signed: sorted by name, then value, both encoded.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

Signature Sign(const SignRequest& request);

// Signs the chunks of a body sent in the streaming form, in order: each chunk's signature covers
// its bytes and the signature before it, the first one the request's own (the seed), so a chunk
// can be neither changed, dropped nor moved. The last chunk is the empty one.
class ChunkSigner {
 public:
  // request as it was signed (its date, region, service and secret), seed its signature.
  ChunkSigner(const SignRequest& request, std::string seed);
  // The hex signature of the next chunk, given the hex SHA-256 of its bytes.
  std::string Next(std::string_view data_hash);
  // The text the next chunk's signature is made of.
  std::string StringToSign(std::string_view data_hash) const;

 private:
  std::string key_;
  std::string head_;  // the string to sign up to the previous signature
  std::string previous_;
};

// The head of a chunk of size bytes: its size in hex, its signature, CRLF. The bytes and a
// CRLF follow it.
std::string ChunkHeader(size_t size, std::string_view signature);
// The length on the wire of a body of length bytes sent in chunks of chunk bytes, the last
// empty chunk included.
int64_t ChunkedLength(int64_t length, int64_t chunk);

}  // namespace platform::s3
