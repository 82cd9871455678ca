/*
 * Runs Client over real sockets on loopback. The S3Peer tests talk to a separate s3rver process
 * and are skipped where it is not installed; the S3Client tests need no peer and use scripted
 * replies or ChunkStore, an in-memory store that checks chunk signatures itself. Uploads start as
 * files in a temporary directory, and results are judged by reading the object back, by the
 * request lines a server or the observe hook saw, or by the error text. Several tests use the
 * amz_date hook as a clock: it runs once per signed request, so counting its calls lets a test
 * change a file at an exact point of an upload.
 */
#include "platform/s3/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/s3/s3test/peer.h"
#include "platform/s3/sigv4.h"
#include "platform/testutil/testutil.h"

namespace platform::s3 {
namespace {

using sync::Context;

// A file that is missing and one that is empty both give "", so a caller that must tell them apart
// has to check something else as well.
std::string ReadFile(const std::string& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the data is in the file
// before the function returns. An existing file is replaced, not appended to.
void WriteFile(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// An object store on loopback for the duration of a test: the s3rver peer with a bucket "test".
class S3Peer : public ::testing::Test {
 protected:
  // GTEST_SKIP and ASSERT_OK return from SetUp at once, and the test body then does not run, so
  // tests can use client_ without checking it for null.
  void SetUp() override {
    if (!s3test::Installed()) {
      GTEST_SKIP() << "the s3rver peer is not installed (scripts/bootstrap installs it with npm)";
    }
    auto peer = s3test::Peer::Start(dir_.Mkdir("s3"), "test");
    ASSERT_OK(peer);
    peer_ = std::move(*peer);
    ClientOptions o = peer_->Options();
    // 5 MiB is the smallest part size New accepts, which keeps multipart tests small. Pages of two
    // make a listing of three keys need a second page.
    o.part_size = 5 << 20;
    o.list_page_size = 2;
    auto c = Client::New(o);
    ASSERT_OK(c);
    client_ = std::move(*c);
  }
  // Each call rewrites the same scratch file "up", which works because PutFile has finished with
  // the file when it returns.
  Error Put(const std::string& key, const std::string& data) {
    std::string p = dir_.Join("up");
    WriteFile(p, data);
    return client_->PutFile(ctx_, "test", key, p, "application/octet-stream");
  }

  // Members are destroyed in reverse order: the client goes first, then the peer, then the
  // directory the peer was started on. Moving dir_ below peer_ would take the directory away from
  // a running store.
  testutil::TempDir dir_;
  std::unique_ptr<s3test::Peer> peer_;
  Context ctx_ = Context::Background();
  std::unique_ptr<Client> client_;
};

TEST_F(S3Peer, PutListGetDelete) {
  ASSERT_OK(Put("korvane/2026-12-17T05-30-00Z.tar.zst.age", std::string(1000, 'b')));
  // The space and the plus must be escaped alike in the request path and in the signature, and
  // come back unchanged in the listing.
  ASSERT_OK(Put("korvane/a b+c.txt", "spaces and plus"));
  ASSERT_OK(Put("korvane/notes.txt", "n"));
  ASSERT_OK(Put("korvane/sub/x", "deeper"));
  ASSERT_OK(Put("other/y", "elsewhere"));

  auto size = client_->Size(ctx_, "test", "korvane/2026-12-17T05-30-00Z.tar.zst.age");
  ASSERT_OK(size);
  EXPECT_EQ(*size, 1000);

  // Pages of two: the listing goes on through continuation tokens.
  auto list = client_->List(ctx_, "test", "korvane/", "/");
  ASSERT_OK(list);
  std::vector<std::string> keys;
  // Size is joined to the key so that one comparison checks names, sizes and order together.
  // "korvane/sub/x" drops out through the delimiter and "other/y" through the prefix, which leaves
  // three of the five objects.
  for (const Object& o : *list) keys.push_back(o.key + ":" + std::to_string(o.size));
  EXPECT_EQ(keys, (std::vector<std::string>{"korvane/2026-12-17T05-30-00Z.tar.zst.age:1000",
                                            "korvane/a b+c.txt:15", "korvane/notes.txt:1"}));

  std::string got = dir_.Join("down");
  auto n = client_->GetToFile(ctx_, "test", "korvane/a b+c.txt", got);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 15);
  EXPECT_EQ(ReadFile(got), "spaces and plus");

  ASSERT_OK(client_->Delete(ctx_, "test", "korvane/notes.txt"));
  // An answer to HEAD carries no body, so the error can hold no more than the request and its
  // status.
  auto gone = client_->Size(ctx_, "test", "korvane/notes.txt");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("HEAD test/korvane/notes.txt: status 404"),
            std::string::npos)
      << gone.error().Message();
  auto missing = client_->GetToFile(ctx_, "test", "korvane/none", dir_.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("status 404"), std::string::npos);

  // An independent client lists what this one stored.
  std::string out = dir_.Join("curl.xml");
  // The query is written already escaped and sorted by name, the form the signature is computed
  // over. With --fail an HTTP error becomes a non-zero exit code, so the check on system() covers
  // a refused signature too. The single quotes keep the shell from acting on the ampersands.
  std::string cmd =
      "curl -sS --fail --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER "
      "-H 'x-amz-content-sha256: " +
      std::string(kEmptyPayloadHash) + "' 'http://127.0.0.1:" + std::to_string(peer_->port()) +
      "/test?delimiter=%2F&list-type=2&prefix=korvane%2F' > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string xml = ReadFile(out);
  EXPECT_NE(xml.find("<Key>korvane/2026-12-17T05-30-00Z.tar.zst.age</Key>"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<Size>1000</Size>"), std::string::npos);
  EXPECT_EQ(xml.find("korvane/notes.txt"), std::string::npos);
}

TEST_F(S3Peer, LargeFilesGoInParts) {
  // 11 MiB with 5 MiB parts goes out as 5, 5 and 1 MiB, so the last part is a short one.
  std::string data(11 << 20, '\0');
  // The byte at i is bits 8 to 15 of i * 7919: 0, 30, 61 and so on. Neighbouring bytes differ, so
  // a body shifted by one byte does not compare equal.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7919) >> 8);
  ASSERT_OK(Put("big", data));
  auto size = client_->Size(ctx_, "test", "big");
  ASSERT_OK(size);
  EXPECT_EQ(*size, static_cast<int64_t>(data.size()));
  std::string got = dir_.Join("big.down");
  ASSERT_OK(client_->GetToFile(ctx_, "test", "big", got));
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing two strings of 11
  // MiB.
  EXPECT_TRUE(ReadFile(got) == data);
}

// A file that changes size while its parts go out matches none of its states: the upload is
// refused and abandoned, whether the change lands in a part still to be read or past them all.
TEST_F(S3Peer, AFileThatChangesSizeDuringAnUploadIsRefused) {
  // Cutting 11 MiB to 6 MiB leaves the second part (5 to 10 MiB) with 1 MiB and the third with
  // nothing. Growing to 12 MiB leaves all three parts readable in full, so only a look at the
  // file's size can reveal it.
  for (int64_t new_size : {int64_t{6} << 20, int64_t{12} << 20}) {
    SCOPED_TRACE(new_size);
    std::string p = dir_.Join("changing");
    WriteFile(p, std::string(11 << 20, 'c'));
    // A plain int is enough although parts are sent from several threads, because the client holds
    // date_mu_ for calls to amz_date.
    int requests = 0;
    ClientOptions o = peer_->Options();
    o.part_size = 5 << 20;
    // Signing the first part's request: the upload has begun, later parts are still unsent.
    o.amz_date = [&] {
      // The first signed request starts the multipart upload and the second is a part. truncate
      // also lengthens a file, filling the new end with zero bytes.
      if (++requests == 2) {
        EXPECT_EQ(::truncate(p.c_str(), new_size), 0);
      }
      time_t t = ::time(nullptr);
      struct tm tm;
      gmtime_r(&t, &tm);
      char buf[32];
      // Gives 16 characters such as 20260102T030405Z. The trailing Z means UTC, which is why
      // gmtime_r is used and not localtime_r.
      strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
      return std::string(buf);
    };
    auto c = Client::New(o);
    ASSERT_OK(c);
    Error e = (*c)->PutFile(ctx_, "test", "changing", p, "application/octet-stream");
    EXPECT_TRUE(e) << "the upload was accepted";
    // Asked through the fixture's client, whose clock has no hook, so the question does not touch
    // the file or the count.
    EXPECT_FALSE(client_->Size(ctx_, "test", "changing").has_value());
  }
}

// This store keeps a chunked body as it came, framing and all: the probe finds that out once,
// removes its object, and large bodies are then hashed before they go out whole.
TEST_F(S3Peer, AStoreThatKeepsChunksUndecodedGetsWholeBodies) {
  std::vector<std::string> requests;
  std::mutex mu;
  ClientOptions o = peer_->Options();
  // The 3 MiB file is over this 1 MiB limit, so the client has to find out whether chunks are
  // taken; under the default of 64 MiB it would be hashed in memory with no probe.
  o.buffered_body_limit = 1 << 20;
  o.observe = [&](const std::string& r, std::chrono::nanoseconds) {
    // observe may be called from the threads that send parts, so the list is guarded.
    std::lock_guard l(mu);
    requests.push_back(r);
  };
  auto c = Client::New(o);
  ASSERT_OK(c);
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 31) >> 4);
  std::string p = dir_.Join("up");
  WriteFile(p, data);
  for (const char* key : {"p/one", "p/two"}) {
    ASSERT_OK((*c)->PutFile(ctx_, "test", key, p, "application/octet-stream"));
    // key + 2 skips "p/", giving "down-one" and "down-two", since a slash would name a directory
    // that does not exist. The download uses client_, so its GET does not show up in requests.
    std::string got = dir_.Join(std::string("down-") + (key + 2));
    ASSERT_OK(client_->GetToFile(ctx_, "test", key, got));
    EXPECT_TRUE(ReadFile(got) == data) << key;
  }
  // The first upload costs four requests, three of them for the probe; the second adds just its
  // own PUT, which shows that the answer was remembered.
  EXPECT_EQ(requests, (std::vector<std::string>{
                          "PUT test/p/one.chunked-probe", "HEAD test/p/one.chunked-probe",
                          "DELETE test/p/one.chunked-probe", "PUT test/p/one", "PUT test/p/two"}));
  auto list = client_->List(ctx_, "test", "p/", "/");
  ASSERT_OK(list);
  EXPECT_EQ(list->size(), 2u);
}

// Keys are sent as signed: a store that checks the signature would refuse a path that lost
// its dot segments on the way.
TEST_F(S3Peer, KeysWithDotSegmentsKeepThem) {
  // Clients of HTTP commonly shorten such paths, "k/x/../b" to "k/b", before sending. The key
  // doubles as the content, so the expected sizes are 5 and 8 bytes.
  for (const char* key : {"k/./a", "k/x/../b"}) {
    SCOPED_TRACE(key);
    ASSERT_OK(Put(key, key));
    auto size = client_->Size(ctx_, "test", key);
    ASSERT_OK(size);
    EXPECT_EQ(*size, static_cast<int64_t>(std::strlen(key)));
  }
}

TEST_F(S3Peer, ACancelledContextStopsARequest) {
  Context c = Context::WithCancel(Context::Background());
  c.Cancel();
  // The file exists, so the error can't come from opening it. errors::Is is used because the
  // cancellation may be wrapped in an error that names the request.
  std::string p = dir_.Join("f");
  WriteFile(p, "x");
  Error e = client_->PutFile(c, "test", "k", p, "text/plain");
  EXPECT_TRUE(errors::Is(e, errors::Canceled())) << e.Message();
}

// Options of a client of a plain-HTTP store on loopback.
ClientOptions LoopbackOptions(int port, const std::string& secret) {
  ClientOptions o;
  o.endpoint = "127.0.0.1:" + std::to_string(port);
  o.access_key_id = "id";
  o.secret_access_key = secret;
  o.insecure_http = true;
  return o;
}

// The function returns a value, so it can't use a fatal assertion; a failure is recorded and null
// is returned.
std::unique_ptr<Client> ClientOf(int port, const std::string& secret = "top-secret-key") {
  auto c = Client::New(LoopbackOptions(port, secret));
  EXPECT_OK(c);
  return c ? std::move(*c) : nullptr;
}

TEST(S3Client, ShortBodiesAndRedirectsFailWithoutTheSecret) {
  testutil::TempDir dir;
  Context ctx = Context::Background();
  {
    // The header announces 100 bytes, but the connection ends after 10.
    s3test::CannedServer s("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    auto got = ClientOf(s.port())->GetToFile(ctx, "b", "k", dir.Join("f"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().find("top-secret-key"), std::string::npos);
  }
  {
    // Had the client followed the redirect, the error would be about a failed connection to port
    // 1. Finding status 301 in it shows that the answer itself was reported.
    s3test::CannedServer s(
        "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
        "Content-Length: 0\r\n\r\n");
    Error e = ClientOf(s.port())->Delete(ctx, "b", "k");
    EXPECT_NE(e.Message().find("DELETE b/k: status 301"), std::string::npos) << e.Message();
  }
  {
    // The XML is 93 bytes long, and three trailing spaces bring it to the announced 96. The whole
    // message is compared, so a change to its wording or to how Code and Message are joined fails
    // here.
    s3test::CannedServer s(
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 96\r\n\r\n<?xml version=\"1.0\"?>"
        "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>   ");
    Error e = ClientOf(s.port())->Delete(ctx, "b", "k");
    EXPECT_EQ(e.Message(), "s3: DELETE b/k: status 403: AccessDenied: Access Denied");
  }
}

TEST(S3Client, TheRequestPathIsTheSignedOne) {
  s3test::ScriptedServer s(
      [](const std::string&) { return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"; });
  ASSERT_OK(ClientOf(s.port())->Delete(Context::Background(), "b", "k/./x/../y"));
  auto heads = s.Heads();
  ASSERT_EQ(heads.size(), 1u);
  // The match runs on through " HTTP/1.1", so it pins the end of the path as well as its start.
  EXPECT_TRUE(heads[0].starts_with("DELETE /b/k/./x/../y HTTP/1.1\r\n")) << heads[0];
}

// Tokens that come round again, whether at once or after other pages, end the listing with an
// error instead of keeping it going for ever.
TEST(S3Client, AListingThatRepeatsAPageStops) {
  for (std::vector<std::string> tokens :
       {std::vector<std::string>{"A", "B"}, std::vector<std::string>{"A", "B", "C"},
        std::vector<std::string>{"A"}}) {
    size_t n = 0;
    s3test::ScriptedServer s([&](const std::string&) -> std::string {
      // Bounds the test when the client does not stop by itself.
      if (n > 50) return "HTTP/1.1 500 Enough\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      std::string body =
          "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated>"
          "<Contents><Key>p/x</Key><Size>1</Size></Contents><NextContinuationToken>" +
          tokens[n++ % tokens.size()] + "</NextContinuationToken></ListBucketResult>";
      // Every page claims to be truncated and names a next token, so the listing can end only
      // through the client's own check or the error after 50 pages.
      return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    auto list = ClientOf(s.port())->List(Context::Background(), "b", "p/", "/");
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().Message().find("the listing names a page it gave before"),
              std::string::npos)
        << list.error().Message();
    // The repeat is noticed on the first page that brings a known token: A, B, A takes three
    // requests, A, B, C, A takes four, and A, A takes two.
    EXPECT_EQ(s.Heads().size(), tokens.size() + 1);
  }
}

// An object store on loopback that decodes bodies sent as signed chunks, checking every chunk's
// signature along the chain from the request's own, and keeps objects and parts in memory.
class ChunkStore {
 public:
  // fail_part: a part answered with 500.
  explicit ChunkStore(std::string secret, int fail_part = 0)
      : secret_(std::move(secret)), fail_part_(fail_part) {}
  int port() const { return server_.port(); }
  std::vector<std::string> Heads() const { return server_.Heads(); }
  // Returns a copy made under the lock, so a test can look through it while the server is still
  // answering.
  std::map<std::string, std::string> Objects() const {
    std::lock_guard l(mu_);
    return objects_;
  }

 private:
  // Gives a header's value, or "" when it is absent. name must be in lower case, because it is
  // looked up in a lowered copy; the value is cut from the original at the same offset, so its
  // case is kept. The leading line break ties the match to the start of a line and keeps it off
  // the request line.
  static std::string Header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the line break, the name and the colon with its space: 2 + 10 + 2 = 14 for
    // "x-amz-date".
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  static std::string Reply(int status, const std::string& body = "",
                           const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The decoded body, or nothing when a chunk is malformed or wrongly signed.
  std::optional<std::string> Decode(const std::string& head, const std::string& body) const {
    std::string auth = Header(head, "authorization");
    SignRequest r;
    r.amz_date = Header(head, "x-amz-date");
    r.region = "us-east-1";
    r.secret_access_key = secret_;
    // The chain starts from the signature in the authorization header, taken as sent. A chunk
    // matches only when the client chained from that same value with the same date, region and
    // secret.
    ChunkSigner chain(r, auth.substr(auth.find("Signature=") + 10));
    std::string out;
    // Each round takes one chunk: the size in hex, ";chunk-signature=" and the signature, a line
    // break, the data, a line break. A size of 400 stands for 1024 bytes.
    for (size_t at = 0;;) {
      size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) return std::nullopt;
      std::string line = body.substr(at, eol - at);
      size_t semi = line.find(";chunk-signature=");
      if (semi == std::string::npos) return std::nullopt;
      size_t n = std::stoul(line.substr(0, semi), nullptr, 16);
      std::string data = body.substr(eol + 2, n);
      // substr returns less than n bytes when the body ends early. That test has to come first: it
      // guarantees that the position given to compare lies within the body, where compare would
      // otherwise throw.
      if (data.size() != n || body.compare(eol + 2 + n, 2, "\r\n") != 0) return std::nullopt;
      // Each signature builds on the one before, so Next is called exactly once per chunk and in
      // order, the empty last one included. 17 is the length of ";chunk-signature=".
      if (line.substr(semi + 17) != chain.Next(SHA256Hex(data))) return std::nullopt;
      out += data;
      at = eol + 4 + n;
      // A chunk of size 0 ends the body, and it must be the very last thing in it; bytes after it
      // make the whole body malformed.
      if (n == 0) return at == body.size() ? std::optional(out) : std::nullopt;
    }
  }
  // Answers one request. The key is the path with its bucket, such as "/b/k", and query keeps its
  // question mark. The cases with a query come before the plain PUT, which would otherwise store a
  // part as the whole object.
  std::string Answer(const std::string& head, const std::string& raw) {
    std::istringstream line(head);
    std::string method, target;
    line >> method >> target;
    std::string key = target.substr(0, target.find('?'));
    std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?'));
    std::string body = raw;
    if (Header(head, "content-encoding") == "aws-chunked") {
      auto decoded = Decode(head, raw);
      if (!decoded ||
          std::to_string(decoded->size()) != Header(head, "x-amz-decoded-content-length")) {
        return Reply(400);
      }
      body = *decoded;
    }
    // Taken only after decoding, so parts that arrive together are hashed and checked in parallel,
    // and just the maps are used one request at a time.
    std::lock_guard l(mu_);
    if (method == "POST" && query == "?uploads=") {
      // Every upload gets the id u1 and parts are kept by number alone, so one store serves one
      // multipart upload at a time.
      return Reply(200,
                   "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                   "</InitiateMultipartUploadResult>");
    }
    if (method == "PUT" && query.starts_with("?partNumber=")) {
      // 12 is the length of "?partNumber=", and stoi stops at the ampersand:
      // "?partNumber=2&uploadId=u1" gives 2. Parts count from 1, so the default fail_part_ of 0
      // matches none.
      int part = std::stoi(query.substr(12));
      if (part == fail_part_) return Reply(500);
      parts_[part] = body;
      return Reply(200, "", "ETag: \"p" + std::to_string(part) + "\"\r\n");
    }
    if (method == "POST" && query == "?uploadId=u1") {
      std::string joined;
      // Joins by number, whatever order the parts arrived in, and stops at the first number the
      // request does not list. The "<" after the number keeps part 1 from being found in
      // "<PartNumber>10<".
      for (int part = 1;
           body.find("<PartNumber>" + std::to_string(part) + "<") != std::string::npos; part++) {
        joined += parts_[part];
      }
      objects_[key] = joined;
      return Reply(200, "<CompleteMultipartUploadResult/>");
    }
    if (method == "PUT") {
      objects_[key] = body;
      return Reply(200, "", "ETag: \"x\"\r\n");
    }
    // Aborting a multipart upload lands here too, since the key is cut before the query. With
    // nothing stored under the key, erase does nothing and the answer is still 204.
    if (method == "DELETE") {
      objects_.erase(key);
      return Reply(204);
    }
    if (method == "HEAD" && objects_.count(key) > 0) {
      // Written out by hand because Reply takes the length from the body it sends, while HEAD must
      // announce the object's size and send no body.
      return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
             std::to_string(objects_[key].size()) + "\r\n\r\n";
    }
    // GET ends here as well, so tests compare contents through Objects() and not by downloading.
    return Reply(404);
  }

  const std::string secret_;
  const int fail_part_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<int, std::string> parts_;
  // Declared last so that the members Answer uses exist before the server can call it, and outlive
  // it on the way down.
  s3test::ScriptedServer server_{
      [this](const std::string& head, const std::string& body) { return Answer(head, body); }};
};

std::string Pattern(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; i++) data[i] = static_cast<char>((i * 7919) >> 8);
  return data;
}

// Callers end start with a space, so that "PUT /b/k " would count that exact target and not a
// longer one or one with a query.
size_t Count(const std::vector<std::string>& heads, const std::string& start) {
  size_t n = 0;
  for (const std::string& h : heads) n += h.starts_with(start) ? 1 : 0;
  return n;
}

// Over plain HTTP a body too large to hold goes as signed chunks to a store that takes them:
// the store is probed once, beside the first such object, and every body after it, small ones
// and parts too, goes in that form.
TEST(S3Client, LargeBodiesGoAsSignedChunksWhereTheStoreTakesThem) {
  testutil::TempDir dir;
  ChunkStore store("top-secret-key");
  ClientOptions o = LoopbackOptions(store.port(), "top-secret-key");
  o.buffered_body_limit = 1 << 20;
  o.part_size = 5 << 20;
  auto c = Client::New(o);
  ASSERT_OK(c);
  // odd is over the 1 MiB limit but under one part, and its 123 extra bytes keep its length from
  // being a round number. It has to go first: tiny before the probe would be hashed in memory and
  // sent whole, and the count of chunked requests would be one lower.
  const std::string odd = Pattern((3 << 20) + 123), tiny = "tiny", big = Pattern(11 << 20);
  for (const auto& [key, data] : {std::pair{"k/odd", odd}, {"k/tiny", tiny}, {"k/big", big}}) {
    std::string p = dir.Join("up");
    WriteFile(p, data);
    ASSERT_OK((*c)->PutFile(Context::Background(), "b", key, p, "application/octet-stream")) << key;
    // Objects() returns a copy, so indexing a missing key yields an empty string and leaves the
    // store as it was.
    EXPECT_TRUE(store.Objects()["/b/" + std::string(key)] == data) << key;
  }
  auto heads = store.Heads();
  EXPECT_EQ(Count(heads, "PUT /b/k/odd.chunked-probe "), 1u);
  EXPECT_EQ(Count(heads, "DELETE /b/k/odd.chunked-probe "), 1u);
  // Three objects and no fourth: the probe's object is gone, and the parts were joined into one.
  EXPECT_EQ(store.Objects().size(), 3u);
  size_t chunked = 0;
  for (const std::string& h : heads) {
    chunked +=
        h.find("x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD") != std::string::npos ? 1
                                                                                                : 0;
  }
  EXPECT_EQ(chunked, 1u + 2u + 3u);  // the probe, both single objects, the three parts
}

// A file that changes size while its chunks go out is refused: a shrunk one before its body
// is complete, so nothing is stored; a grown one once the store has it.
TEST(S3Client, AChunkedUploadOfAFileThatChangesSizeFails) {
  for (int64_t new_size : {int64_t{1} << 20, int64_t{4} << 20}) {
    SCOPED_TRACE(new_size);
    testutil::TempDir dir;
    ChunkStore store("s");
    const std::string p = dir.Join("changing");
    WriteFile(p, Pattern(3 << 20));
    int requests = 0;
    ClientOptions o = LoopbackOptions(store.port(), "s");
    o.buffered_body_limit = 1 << 20;
    // The fourth request is the upload itself, after the probe's three.
    o.amz_date = [&] {
      if (++requests == 4) {
        EXPECT_EQ(::truncate(p.c_str(), new_size), 0);
      }
      // A fixed time will do, because ChunkStore uses the date to compute signatures and does not
      // compare it with the clock.
      return std::string("20261218T000000Z");
    };
    auto c = Client::New(o);
    ASSERT_OK(c);
    Error e = (*c)->PutFile(Context::Background(), "b", "k", p, "application/octet-stream");
    EXPECT_NE(e.Message().find(new_size < (3 << 20) ? "shrank" : "changed size"), std::string::npos)
        << e.Message();
    // Checked for the shrunk file alone: for the grown one the original 3 MiB can be sent in full,
    // so the store may hold the object by the time the change is noticed.
    if (new_size < (3 << 20)) {
      EXPECT_EQ(store.Objects().count("/b/k"), 0u);
    }
  }
}

// One failed part abandons the whole upload: the parts still going out stop, no completion is
// asked for, and the upload is aborted.
TEST(S3Client, AFailedPartAbortsTheUpload) {
  testutil::TempDir dir;
  ChunkStore store("s", 2);
  const std::string p = dir.Join("big");
  // 21 MiB makes five parts, the last of 1 MiB. With four connections by default, others are in
  // flight or waiting when part 2 gets its 500. At 5 MiB the parts are under the default buffer
  // limit, so no probe is made.
  WriteFile(p, Pattern(21 << 20));
  ClientOptions o = LoopbackOptions(store.port(), "s");
  o.part_size = 5 << 20;
  auto c = Client::New(o);
  ASSERT_OK(c);
  Error e = (*c)->PutFile(Context::Background(), "b", "k", p, "application/octet-stream");
  EXPECT_NE(e.Message().find("status 500"), std::string::npos) << e.Message();
  auto heads = store.Heads();
  // The trailing space limits the match to the completion request; the requests for parts are PUTs
  // and carry partNumber first.
  EXPECT_EQ(Count(heads, "POST /b/k?uploadId=u1 "), 0u);
  EXPECT_EQ(Count(heads, "DELETE /b/k?uploadId=u1 "), 1u);
  EXPECT_TRUE(store.Objects().empty());
}

TEST(S3Client, AnObjectIsNeverWrittenThroughAnExistingName) {
  testutil::TempDir dir;
  const std::string outside = dir.Join("outside"), link = dir.Join("down");
  WriteFile(outside, "keep me");
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  // The reply is a complete 3-byte object, so the failure has to come from the path. The link is
  // tried as well as the file itself, because opening a link for writing would change the file it
  // points to.
  s3test::CannedServer s("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
  for (const std::string& path : {link, outside}) {
    auto got = ClientOf(s.port())->GetToFile(Context::Background(), "b", "k", path);
    ASSERT_FALSE(got) << path;
    EXPECT_NE(got.error().Message().find("File exists"), std::string::npos)
        << got.error().Message();
  }
  EXPECT_EQ(ReadFile(outside), "keep me");
}

TEST(S3Client, EndpointsAndOptionsAreChecked) {
  for (const char* e :
       {"s3.example.com", "s3.example.com:9000", "127.0.0.1:9000", "[::1]:9000", "[::1]"}) {
    EXPECT_TRUE(ValidEndpoint(e)) << e;
  }
  // Besides schemes, paths, user names and blanks, this covers the edges of the port: empty,
  // without a host, not a number, six digits long, and a bracket that is never closed.
  for (const char* e : {"", "https://s3.example.com", "s3.example.com/x", "user@host", "h?x", "h#x",
                        "h x", "h\tx", "h:", ":9000", "h:port", "h:123456", "[::1"}) {
    EXPECT_FALSE(ValidEndpoint(e)) << e;
  }
  ClientOptions o;
  o.endpoint = "host";
  // New takes its options by value, so o can be reused. Each step removes the previous cause of
  // failure before adding the next: credentials first, then a part size under the bound, then
  // exactly 5 MiB, which is accepted.
  EXPECT_FALSE(Client::New(o)) << "no credentials";
  o.access_key_id = "a";
  o.secret_access_key = "s";
  o.part_size = 1 << 20;
  EXPECT_FALSE(Client::New(o)) << "parts under 5 MiB";
  o.part_size = 5 << 20;
  auto c = Client::New(o);
  ASSERT_OK(c);
  EXPECT_EQ((*c)->region(), "us-east-1");
}

}  // namespace
}  // namespace platform::s3
