#include "platform/s3/sigv4.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/testutil/testutil.h"

namespace platform::s3 {
namespace {

constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

SignRequest Example(std::string method, std::string path) {
  SignRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.amz_date = "20130524T000000Z";
  r.region = "us-east-1";
  r.access_key_id = kKeyId;
  r.secret_access_key = kSecret;
  r.payload_hash = kEmptyPayloadHash;
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"x-amz-date", r.amz_date},
               {"x-amz-content-sha256", r.payload_hash}};
  return r;
}

// The published examples of signature version 4 for S3 (header-based authentication).
TEST(SigV4, PublishedExamples) {
  {
    SignRequest r = Example("GET", "/test.txt");
    r.headers.emplace_back("Range", "bytes=0-9");
    Signature s = Sign(r);
    EXPECT_EQ(s.canonical_request,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b78"
              "52b855\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(s.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  }
  {
    SignRequest r = Example("PUT", "/" + URIEncode("test$file.text", true));
    EXPECT_EQ(r.path, "/test%24file.text");
    r.payload_hash = SHA256Hex("Welcome to Amazon S3.");
    EXPECT_EQ(r.payload_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"x-amz-date", r.amz_date},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                 {"x-amz-content-sha256", r.payload_hash}};
    EXPECT_EQ(Sign(r).signature,
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
  }
  {
    SignRequest r = Example("GET", "/");
    r.query = {{"lifecycle", ""}};
    EXPECT_EQ(Sign(r).signature,
              "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
  }
  {
    SignRequest r = Example("GET", "/");
    r.query = {{"prefix", "J"}, {"max-keys", "2"}};  // sorted when signed
    Signature s = Sign(r);
    EXPECT_NE(s.canonical_request.find("\nmax-keys=2&prefix=J\n"), std::string::npos);
    EXPECT_EQ(s.signature, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  }
}

TEST(SigV4, Encoding) {
  EXPECT_EQ(URIEncode("a b/c~d_e.f-g", true), "a%20b/c~d_e.f-g");
  EXPECT_EQ(URIEncode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(URIEncode("\xc3\xa9+=&?", false), "%C3%A9%2B%3D%26%3F");
  EXPECT_EQ(CanonicalQuery({{"prefix", "korvane/x y"}, {"delimiter", "/"}, {"list-type", "2"}}),
            "delimiter=%2F&list-type=2&prefix=korvane%2Fx%20y");
}

// A body sent as signed chunks: "Chunked upload test." in chunks of 8 bytes, then the empty
// one. The values were worked out from the signing rules by a separate script.
TEST(SigV4, ChunksAreSignedInAChainFromTheSeed) {
  SignRequest r = Example("PUT", "/bucket/notes.txt");
  r.payload_hash = kStreamingPayload;
  r.headers = {{"Host", "s3.example.com"},
               {"Content-Encoding", "aws-chunked"},
               {"x-amz-content-sha256", r.payload_hash},
               {"x-amz-date", r.amz_date},
               {"x-amz-decoded-content-length", "20"}};
  Signature seed = Sign(r);
  EXPECT_EQ(seed.signature, "c289966fe817f344b75bc2090de87056969921fc5a2949bca6945c9c3cc738ae");

  ChunkSigner chunks(r, seed.signature);
  EXPECT_EQ(chunks.StringToSign(SHA256Hex("Chunked ")),
            "AWS4-HMAC-SHA256-PAYLOAD\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "c289966fe817f344b75bc2090de87056969921fc5a2949bca6945c9c3cc738ae\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "9e857aedd6b9e7f00b8dbadb353e5c3aa025601a841389f68907580b52a05087");
  const std::pair<std::string, std::string> want[] = {
      {"Chunked ", "c1668dfb03612e4adac45f7258174077e299ecc92e363e5356f9b3f6c82fe692"},
      {"upload t", "b6e15b6bbae5b8bd8a2fb131309b8649aad7b60de89d25a7125c25caa06fe806"},
      {"est.", "6cb9b3beae0336d67f594913a1857904ddd115bd675fbe520d6caae218acfa1b"},
      {"", "b6915c948a73ade9420082ed65fe80713f287d47e63ff72b212c70f2288d3dde"},
  };
  std::string wire;
  for (const auto& [data, signature] : want) {
    EXPECT_EQ(chunks.Next(SHA256Hex(data)), signature) << data;
    wire += ChunkHeader(data.size(), signature) + data + "\r\n";
  }
  EXPECT_TRUE(wire.starts_with(
      "8;chunk-signature=c1668dfb03612e4adac45f7258174077e299ecc92e363e5356f9b3f6c82fe692\r\n"
      "Chunked \r\n8;"));
  EXPECT_TRUE(
      wire.ends_with("\r\nest.\r\n0;chunk-signature="
                     "b6915c948a73ade9420082ed65fe80713f287d47e63ff72b212c70f2288d3dde\r\n\r\n"));
  EXPECT_EQ(ChunkedLength(20, 8), static_cast<int64_t>(wire.size()));
  EXPECT_EQ(wire.size(), 364u);
  // Whole chunks only, no bytes at all, and sizes of several hex digits.
  EXPECT_EQ(ChunkedLength(16, 8), 2 * 94 + 86);
  EXPECT_EQ(ChunkedLength(0, 8), 86);
  EXPECT_EQ(ChunkedLength((1 << 20) + 5, 1 << 20), (6 + 85 + (1 << 20)) + (1 + 85 + 5) + 86);
  EXPECT_EQ(ChunkHeader(1 << 20, "s"), "100000;chunk-signature=s\r\n");
}

// Another signer, given the same fixed inputs, builds the same texts for the request shapes the
// client sends.
TEST(SigV4, AnIndependentSignerAgrees) {
  const char* python = std::getenv("KORVANE_PYTHON");
  if (python == nullptr || *python == 0) GTEST_SKIP() << "KORVANE_PYTHON not set";
  if (std::system((std::string(python) + " -c 'import botocore' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-botocore is not installed (scripts/bootstrap installs it)";
  }
  struct Shape {
    std::string method, host, path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string body, content_type;
  } shapes[] = {
      {"PUT",
       "127.0.0.1:9000",
       "/backups/" + URIEncode("korvane/2026 12/b.tar.zst.age", true),
       {},
       "some backup bytes",
       "application/octet-stream"},
      {"GET",
       "127.0.0.1:9000",
       "/backups",
       {{"list-type", "2"}, {"prefix", "korvane/"}, {"delimiter", "/"}},
       "",
       ""},
      {"GET",
       "s3.example.com",
       "/b",
       {{"continuation-token", "1/x+y=="}, {"list-type", "2"}},
       "",
       ""},
      {"DELETE", "[::1]:9000", "/b/" + URIEncode("a b", true), {}, "", ""},
  };
  platform::testutil::TempDir dir;
  std::string script = dir.Join("sign.py");
  std::ofstream(script) << R"(import datetime, sys
from unittest import mock
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
method, url, body, ctype, sha = sys.argv[1:6]
headers = {'x-amz-content-sha256': sha}
if ctype:
    headers['Content-Type'] = ctype
req = AWSRequest(method=method, url=url, data=body.encode(), headers=headers)
auth = S3SigV4Auth(Credentials('AKIAIOSFODNN7EXAMPLE', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'), 's3', 'us-east-1')
with mock.patch('botocore.auth.datetime') as d:
    d.datetime.utcnow.return_value = datetime.datetime(2026, 12, 17, 5, 30, 0)
    auth.add_auth(req)
    authorization = req.headers['Authorization']
    del req.headers['Authorization']
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
sys.stdout.write(cr + '\n--\n' + sts + '\n--\n' + authorization)
)";
  for (const Shape& sh : shapes) {
    SignRequest r;
    r.method = sh.method;
    r.path = sh.path;
    r.query = sh.query;
    r.amz_date = "20261217T053000Z";
    r.region = "us-east-1";
    r.access_key_id = kKeyId;
    r.secret_access_key = kSecret;
    r.payload_hash = SHA256Hex(sh.body);
    r.headers = {
        {"host", sh.host}, {"x-amz-date", r.amz_date}, {"x-amz-content-sha256", r.payload_hash}};
    if (!sh.content_type.empty()) r.headers.emplace_back("Content-Type", sh.content_type);
    Signature s = Sign(r);
    std::string q = CanonicalQuery(sh.query);
    std::string url = "http://" + sh.host + sh.path + (q.empty() ? "" : "?" + q);
    std::string out = dir.Join("out");
    std::string cmd = std::string(python) + " " + script + " '" + sh.method + "' '" + url + "' '" +
                      sh.body + "' '" + sh.content_type + "' " + r.payload_hash + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::stringstream got;
    got << std::ifstream(out).rdbuf();
    EXPECT_EQ(got.str(),
              s.canonical_request + "\n--\n" + s.string_to_sign + "\n--\n" + s.authorization)
        << sh.method << " " << url;
  }
}

}  // namespace
}  // namespace platform::s3
