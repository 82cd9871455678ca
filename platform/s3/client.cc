#include "platform/s3/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/defer/defer.h"
#include "platform/s3/sigv4.h"

namespace platform::s3 {

namespace {

constexpr int64_t kMinPart = int64_t{5} << 20;
constexpr int64_t kMaxPart = int64_t{5} << 30;
constexpr int kMaxParts = 10000;
constexpr int kMaxListPages = 10000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string NowAmzDate() {
  time_t t = ::time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string ObjectPath(const std::string& bucket, const std::string& key) {
  std::string p = "/" + URIEncode(bucket, false);
  if (!key.empty()) p += "/" + URIEncode(key, true);
  return p;
}

// The data bytes of each chunk of a body sent as signed chunks.
constexpr int64_t kChunk = int64_t{1} << 20;

// Put next to the object being uploaded, in the chunked form, to learn whether the store
// decodes that form; removed again at once.
constexpr const char* kProbeSuffix = ".chunked-probe";

std::string Hex(const unsigned char* d, unsigned len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; i++) {
    hex.push_back(kDigits[d[i] >> 4]);
    hex.push_back(kDigits[d[i] & 15]);
  }
  return hex;
}

// The hex SHA-256 of length bytes of the file at offset; with into, the bytes are also kept
// there (resized to length).
Result<std::string> HashFile(int fd, int64_t offset, int64_t length, std::string* into) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  platform::Defer free_md([&] { EVP_MD_CTX_free(md); });
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string scratch;
  char* dst = nullptr;
  if (into != nullptr) {
    into->resize(static_cast<size_t>(length));
    dst = into->data();
  } else {
    scratch.resize(1 << 20);
  }
  for (int64_t done = 0; done < length;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, 1 << 20));
    char* p = dst != nullptr ? dst + done : scratch.data();
    ssize_t n = ::pread(fd, p, want, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(errors::Newf("read: %s", std::strerror(errno)));
    if (n == 0) return Unexpected(errors::New("the file shrank while it was uploaded"));
    EVP_DigestUpdate(md, p, static_cast<size_t>(n));
    done += n;
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  return Hex(d, len);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The XML document of a response, or nothing when it does not parse.
std::optional<boost::property_tree::ptree> ParseXML(const std::string& body) {
  try {
    boost::property_tree::ptree pt;
    std::istringstream in(body);
    boost::property_tree::read_xml(in, pt);
    return pt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "Code: Message" of an S3 error document, or "".
std::string ErrorText(const std::string& body) {
  auto pt = ParseXML(body);
  if (!pt) return "";
  auto err = pt->get_child_optional("Error");
  if (!err) return "";
  std::string code = err->get<std::string>("Code", "");
  std::string msg = err->get<std::string>("Message", "");
  return msg.empty() ? code : code + ": " + msg;
}

}  // namespace

struct Client::Request {
  std::string method;
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // signed, besides the three
  std::string body;                                          // in memory, or:
  int body_fd = -1;
  int64_t body_offset = 0;
  int64_t body_length = 0;
  std::string payload_hash = kEmptyPayloadHash;
  bool chunked = false;  // the body goes as signed chunks
  int out_fd = -1;       // the response body goes here instead of into Response::body

  std::string What() const { return method + " " + bucket + (key.empty() ? "" : "/" + key); }
};

namespace {

// Sends the body, length bytes of it, in the streaming form: the request is signed over the
// form's marker and the decoded length, each chunk then over its own bytes.
void SetChunked(Client::Request& r, int64_t length) {
  r.chunked = true;
  r.body_length = length;
  r.payload_hash = kStreamingPayload;
  r.headers.emplace_back("Content-Encoding", "aws-chunked");
  r.headers.emplace_back("x-amz-decoded-content-length", std::to_string(length));
}

}  // namespace

static Client::Request MakeRequest(std::string method, const std::string& bucket,
                                   const std::string& key) {
  Client::Request r;
  r.method = std::move(method);
  r.bucket = bucket;
  r.key = key;
  return r;
}

struct Client::Response {
  long status = 0;
  std::string body;
  std::string etag;
  int64_t announced = -1;  // Content-Length, -1 when unknown
  int64_t received = 0;
};

bool ValidEndpoint(std::string_view e) {
  if (e.empty()) return false;
  for (unsigned char c : e) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' ||
        c == '%') {
      return false;
    }
  }
  // host or host:port, with an IPv6 literal in brackets.
  std::string_view host = e;
  std::string_view port;
  if (e[0] == '[') {
    size_t close = e.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = e.find(':');
    if (colon != std::string_view::npos) {
      host = e.substr(0, colon);
      port = e.substr(colon + 1);
      if (host.empty() || port.empty()) return false;
    }
  }
  if (host.find('[') != std::string_view::npos && e[0] != '[') return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return port.size() <= 5;
}

Result<std::unique_ptr<Client>> Client::New(ClientOptions o) {
  if (!ValidEndpoint(o.endpoint)) {
    return Unexpected(
        errors::New("s3: the endpoint must be a host name or address, optionally "
                    "with a port"));
  }
  if (o.access_key_id.empty() || o.secret_access_key.empty()) {
    return Unexpected(errors::New("s3: an access key id and a secret key are needed"));
  }
  if (o.part_size < kMinPart || o.part_size > kMaxPart) {
    return Unexpected(errors::New("s3: the part size must be between 5 MiB and 5 GiB"));
  }
  if (o.list_page_size < 1 || o.list_page_size > 1000) {
    return Unexpected(errors::New("s3: the listing page size must be between 1 and 1000"));
  }
  if (o.part_connections < 1 || o.part_connections > 16) {
    return Unexpected(errors::New("s3: the parts sent at once must be between 1 and 16"));
  }
  if (o.buffered_body_limit < (int64_t{1} << 20) || o.buffered_body_limit > kMaxPart) {
    return Unexpected(errors::New("s3: the buffered body limit must be between 1 MiB and 5 GiB"));
  }
  if (o.region.empty()) o.region = "us-east-1";
  if (!o.amz_date) o.amz_date = NowAmzDate;
  GlobalInit();
  return std::unique_ptr<Client>(new Client(std::move(o)));
}

namespace {

struct Transfer {
  const sync::Context* ctx = nullptr;
  Client::Request* req = nullptr;
  Client::Response* resp = nullptr;
  int64_t sent = 0;
  Error write_error;
  Error read_error;
  int64_t flushed = 0;  // of the response body written to out_fd: writeback started up to here
  int64_t settled = 0;  // and waited for up to here
  class ChunkReader* chunks = nullptr;  // of a body sent as signed chunks
};

// A download's written bytes are sent to disk while it goes on, so the closing sync has little
// left to do and the cache never holds more than two windows of unwritten data.
constexpr int64_t kWriteBehind = int64_t{8} << 20;

Error WriteBehind(Transfer& t) {
  int64_t upto = t.resp->received;
  if (upto - t.flushed < kWriteBehind) return Error();
  int fd = t.req->out_fd;
  if (t.flushed > t.settled &&
      ::sync_file_range(
          fd, t.settled, t.flushed - t.settled,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    return errors::Newf("sync: %s", std::strerror(errno));
  }
  t.settled = t.flushed;
  if (::sync_file_range(fd, t.flushed, upto - t.flushed, SYNC_FILE_RANGE_WRITE) != 0) {
    return errors::Newf("sync: %s", std::strerror(errno));
  }
  t.flushed = upto;
  return Error();
}

size_t OnWrite(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  t->resp->received += static_cast<int64_t>(len);
  if (t->req->out_fd < 0) {
    if (t->resp->body.size() + len > (size_t{16} << 20)) return 0;  // no answer is this large
    t->resp->body.append(p, len);
    return len;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(t->req->out_fd, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->write_error = errors::Newf("write: %s", std::strerror(errno));
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  if (Error err = WriteBehind(*t); err) {
    t->write_error = err;
    return 0;
  }
  return len;
}

// Reads exactly n bytes of r's body at offset into dst.
Error ReadBody(const Client::Request& r, int64_t offset, char* dst, size_t n) {
  if (r.body_fd < 0) {
    std::memcpy(dst, r.body.data() + offset, n);
    return Error();
  }
  for (size_t done = 0; done < n;) {
    ssize_t got = ::pread(r.body_fd, dst + done, n - done, r.body_offset + offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errors::Newf("read: %s", std::strerror(errno));
    if (got == 0) return errors::New("the file shrank while it was uploaded");
    done += static_cast<size_t>(got);
  }
  return Error();
}

// Reads, hashes, signs and frames the chunks of a body on a thread of its own, a few chunks
// ahead of the transfer, so that hashing overlaps sending. Each chunk is read straight into its
// frame behind the room left for its head and sent from there: the signed bytes are the sent
// ones.
class ChunkReader {
 public:
  ChunkReader(const Client::Request& req, ChunkSigner signer)
      : req_(req), signer_(std::move(signer)), thread_([this] { Run(); }) {}
  ~ChunkReader() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Copies up to want bytes of the framed body into p; 0 at its end; an error when a chunk
  // could not be read.
  Result<size_t> Read(char* p, size_t want) {
    if (sent_ == current_.size()) {
      if (done_) return 0;
      std::unique_lock l(mu_);
      if (!current_.empty()) free_.push_back(std::move(current_));
      cv_.notify_all();
      cv_.wait(l, [&] { return !ready_.empty() || err_; });
      if (ready_.empty()) return Unexpected(err_);
      current_ = std::move(ready_.front());
      ready_.pop_front();
      sent_ = 0;
      done_ = current_.size() == kEmptyFrame;  // the closing empty chunk
    }
    size_t take = std::min(want, current_.size() - sent_);
    std::memcpy(p, current_.data() + sent_, take);
    sent_ += take;
    return take;
  }

 private:
  static constexpr size_t kAhead = 4;
  static constexpr size_t kEmptyFrame = 1 + 17 + 64 + 2 + 2;

  void Run() {
    for (int64_t read = 0;;) {
      std::string frame;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || ready_.size() < kAhead; });
        if (stop_) return;
        if (!free_.empty()) {
          frame = std::move(free_.back());
          free_.pop_back();
        }
      }
      size_t n = static_cast<size_t>(std::min(kChunk, req_.body_length - read));
      const size_t head = ChunkHeader(n, std::string(64, '0')).size();
      frame.resize(head + n + 2);
      Error err = ReadBody(req_, read, frame.data() + head, n);
      if (!err) {
        std::string h = ChunkHeader(n, signer_.Next(SHA256Hex({frame.data() + head, n})));
        std::memcpy(frame.data(), h.data(), head);
        std::memcpy(frame.data() + head + n, "\r\n", 2);
        read += static_cast<int64_t>(n);
      }
      std::lock_guard l(mu_);
      if (err) {
        err_ = err;
      } else {
        ready_.push_back(std::move(frame));
      }
      cv_.notify_all();
      if (err || n == 0) return;
    }
  }

  const Client::Request& req_;
  ChunkSigner signer_;  // the reading thread's alone
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ready_;
  std::vector<std::string> free_;
  Error err_;
  bool stop_ = false;
  // The transfer's side.
  std::string current_;
  size_t sent_ = 0;
  bool done_ = false;
  std::thread thread_;  // last: it starts on the members above
};

size_t OnRead(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  Client::Request& r = *t->req;
  size_t want = size * n;
  if (r.chunked) {
    auto got = t->chunks->Read(p, want);
    if (got) return *got;
    t->read_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (r.body_fd < 0) {
    size_t left = r.body.size() - static_cast<size_t>(t->sent);
    size_t take = std::min(want, left);
    std::memcpy(p, r.body.data() + t->sent, take);
    t->sent += static_cast<int64_t>(take);
    return take;
  }
  int64_t left = r.body_length - t->sent;
  if (left <= 0) return 0;
  while (true) {
    ssize_t got = ::pread(r.body_fd, p, static_cast<size_t>(std::min<int64_t>(want, left)),
                          r.body_offset + t->sent);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) t->read_error = errors::Newf("read: %s", std::strerror(errno));
    if (got == 0) t->read_error = errors::New("the file shrank while it was uploaded");
    if (got <= 0) return CURL_READFUNC_ABORT;  // never send less than was announced
    t->sent += got;
    return static_cast<size_t>(got);
  }
}

size_t OnHeader(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(p, size * n);
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    std::string_view v = line.substr(5);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
      v.remove_suffix(1);
    }
    t->resp->etag = std::string(v);
  }
  return size * n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->ctx->Done() ? 1 : 0;
}

}  // namespace

Result<Client::Response> Client::Do(const sync::Context& ctx, Request& req, long* status) {
  if (status != nullptr) *status = 0;
  if (Error e = ctx.Err(); e) return Unexpected(e);
  const auto start = std::chrono::steady_clock::now();
  platform::Defer observe([&] {
    if (!opts_.observe) return;
    std::string what = req.What();
    for (size_t i = 0; i < req.query.size(); i++) what += (i == 0 ? "?" : "&") + req.query[i].first;
    opts_.observe(what, std::chrono::steady_clock::now() - start);
  });
  std::string path = ObjectPath(req.bucket, req.key);
  std::string query = CanonicalQuery(req.query);
  std::string date;
  {
    std::lock_guard l(date_mu_);
    date = opts_.amz_date();
  }
  SignRequest sr;
  sr.method = req.method;
  sr.path = path;
  sr.query = req.query;
  sr.headers = req.headers;
  sr.headers.emplace_back("host", opts_.endpoint);
  sr.headers.emplace_back("x-amz-content-sha256", req.payload_hash);
  sr.headers.emplace_back("x-amz-date", date);
  sr.payload_hash = req.payload_hash;
  sr.amz_date = date;
  sr.region = opts_.region;
  sr.access_key_id = opts_.access_key_id;
  sr.secret_access_key = opts_.secret_access_key;
  Signature sig = Sign(sr);

  std::string url = (opts_.insecure_http ? "http://" : "https://") + opts_.endpoint + path;
  if (!query.empty()) url += "?" + query;

  CURL* h = curl_easy_init();
  if (h == nullptr) return Unexpected(errors::New("s3: cannot make a request handle"));
  curl_slist* headers = nullptr;
  platform::Defer cleanup([&] {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  });
  auto add = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
  add("Host: " + opts_.endpoint);
  add("x-amz-date: " + date);
  add("x-amz-content-sha256: " + req.payload_hash);
  add("Authorization: " + sig.authorization);
  bool has_type = false;
  for (const auto& [k, v] : req.headers) {
    add(k + ": " + v);
    if (strcasecmp(k.c_str(), "content-type") == 0) has_type = true;
  }
  add("Expect:");  // no 100-continue round trip
  if (!has_type) add("Content-Type:");

  Response resp;
  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  t.resp = &resp;
  std::optional<ChunkReader> chunks;
  if (req.chunked) t.chunks = &chunks.emplace(req, ChunkSigner(sr, sig.signature));
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The path goes out as it was signed: a key's "." and ".." segments are part of the key.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled connection fails instead of hanging: under 1 byte/s for two minutes.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Fewer, larger reads and writes of bodies: the defaults cost a call per 16 or 64 KiB.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L << 10);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L << 10);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_off_t len = req.chunked        ? ChunkedLength(req.body_length, kChunk)
                     : req.body_fd >= 0 ? req.body_length
                                        : static_cast<curl_off_t>(req.body.size());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, len);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (t.write_error) return Unexpected(errors::Wrapf(t.write_error, "s3: %s", req.What().c_str()));
  if (t.read_error) return Unexpected(errors::Wrapf(t.read_error, "s3: %s", req.What().c_str()));
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Unexpected(ctx.Err());
  if (rc != CURLE_OK) {
    return Unexpected(errors::Newf("s3: %s: %s", req.What().c_str(),
                                   errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (status != nullptr) *status = resp.status;
  curl_off_t cl = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  resp.announced = cl;
  if (resp.status < 200 || resp.status >= 300) {
    std::string text = req.out_fd < 0 ? ErrorText(resp.body) : "";
    return Unexpected(errors::Newf("s3: %s: status %ld%s%s", req.What().c_str(), resp.status,
                                   text.empty() ? "" : ": ", text.c_str()));
  }
  return resp;
}

bool Client::TakesChunks(const sync::Context& ctx, const std::string& bucket,
                         const std::string& key) {
  if (int known = chunks_.load(); known != 0) return known > 0;
  std::lock_guard l(probe_mu_);
  if (int known = chunks_.load(); known != 0) return known > 0;
  // One byte in the streaming form: a store that decodes it keeps one byte; one that does not
  // keeps the framing too, or refuses the request.
  Request put = MakeRequest("PUT", bucket, key + kProbeSuffix);
  put.body = "1";
  SetChunked(put, 1);
  long status = 0;
  int verdict = 0;
  if (auto stored = Do(ctx, put, &status); stored) {
    Request head = MakeRequest("HEAD", bucket, put.key);
    if (auto got = Do(ctx, head); got && got->announced >= 0)
      verdict = got->announced == 1 ? 1 : -1;
    Request del = MakeRequest("DELETE", bucket, put.key);
    if (auto r = Do(ctx, del); !r) (void)r.error().ok();
  } else if ((status >= 400 && status < 500) || status == 501) {
    verdict = -1;
  } else {
    (void)stored.error().ok();  // unknown yet: asked again by the next large body
  }
  if (verdict != 0) chunks_.store(verdict);
  return verdict > 0;
}

Error Client::PrepareBody(const sync::Context& ctx, Request& req, int fd, int64_t offset,
                          int64_t length, const std::string& path) {
  req.body_fd = -1;
  req.body_offset = offset;
  req.body_length = length;
  // TLS protects the body on its way; only over plain HTTP does the signature have to cover it.
  if (!opts_.insecure_http) {
    req.body_fd = fd;
    req.payload_hash = kUnsignedPayload;
    return Error();
  }
  bool buffered = length <= opts_.buffered_body_limit;
  // Chunks are hashed as they are sent: one read of the file and no body in memory.
  if (chunks_.load() > 0 || (!buffered && TakesChunks(ctx, req.bucket, req.key))) {
    req.body_fd = fd;
    SetChunked(req, length);
    return Error();
  }
  auto hash = HashFile(fd, offset, length, buffered ? &req.body : nullptr);
  if (!hash) return errors::Wrapf(hash.error(), "%s", path.c_str());
  if (!buffered) req.body_fd = fd;
  req.payload_hash = *hash;
  return Error();
}

namespace {

// A file that changed size while it was read would be stored as none of its states.
Error SameSize(int fd, int64_t size, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::Newf("stat %s: %s", path.c_str(), std::strerror(errno));
  if (st.st_size != size) {
    return errors::Newf("s3: %s changed size while it was uploaded (%lld bytes, then %lld)",
                        path.c_str(), static_cast<long long>(size),
                        static_cast<long long>(st.st_size));
  }
  return Error();
}

}  // namespace

Error Client::PutFile(const sync::Context& ctx, const std::string& bucket, const std::string& key,
                      const std::string& path, const std::string& content_type) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errors::Newf("open %s: %s", path.c_str(), std::strerror(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0)
    return errors::Newf("stat %s: %s", path.c_str(), std::strerror(errno));
  if (st.st_size > opts_.part_size) {
    return PutParts(ctx, bucket, key, path, f.fd, st.st_size, content_type);
  }
  Request req = MakeRequest("PUT", bucket, key);
  req.headers = {{"Content-Type", content_type}};
  if (Error err = PrepareBody(ctx, req, f.fd, 0, st.st_size, path); err) return err;
  if (Error err = SameSize(f.fd, st.st_size, path); err) return err;
  auto resp = Do(ctx, req);
  if (!resp) return resp.error();
  // A body read from the file as it went out may have missed a change made meanwhile.
  return req.body_fd >= 0 ? SameSize(f.fd, st.st_size, path) : Error();
}

Error Client::PutParts(const sync::Context& ctx, const std::string& bucket, const std::string& key,
                       const std::string& path, int fd, int64_t size,
                       const std::string& content_type) {
  if ((size + opts_.part_size - 1) / opts_.part_size > kMaxParts) {
    return errors::Newf("s3: %s has more than %d parts of %lld bytes", path.c_str(), kMaxParts,
                        static_cast<long long>(opts_.part_size));
  }
  Request init = MakeRequest("POST", bucket, key);
  init.query = {{"uploads", ""}};
  init.headers = {{"Content-Type", content_type}};
  auto started = Do(ctx, init);
  if (!started) return started.error();
  auto pt = ParseXML(started->body);
  std::string upload_id =
      pt ? pt->get<std::string>("InitiateMultipartUploadResult.UploadId", "") : "";
  if (upload_id.empty()) {
    return errors::Newf("s3: %s: the answer names no upload", init.What().c_str());
  }
  auto abort = [&](Error cause) {
    // Leaves no parts behind to be paid for; its own failure changes nothing for the caller.
    Request a = MakeRequest("DELETE", bucket, key);
    a.query = {{"uploadId", upload_id}};
    if (auto r = Do(sync::Context::Background(), a); !r) (void)r.error().ok();
    return cause;
  };
  const int parts = static_cast<int>((size + opts_.part_size - 1) / opts_.part_size);
  // Parts go out on several connections at once, each read as it is sent; where their bodies
  // are held in memory to be hashed, only as many as the memory bound allows.
  int connections = std::min(opts_.part_connections, parts);
  if (opts_.insecure_http && chunks_.load() <= 0 && opts_.part_size <= opts_.buffered_body_limit) {
    connections =
        static_cast<int>(std::clamp<int64_t>(opts_.part_memory / opts_.part_size, 1, connections));
  }
  // The first failure stops the parts still being sent.
  sync::Context sending = sync::Context::WithCancel(ctx);
  std::mutex mu;
  int next_part = 1;
  Error failed;
  std::vector<std::string> etags(static_cast<size_t>(parts));
  auto fail = [&](Error err) {
    std::lock_guard l(mu);
    if (!failed) failed = std::move(err);
    sending.Cancel();
  };
  auto send = [&] {
    while (true) {
      int part;
      {
        std::lock_guard l(mu);
        if (failed || next_part > parts) return;
        part = next_part++;
      }
      int64_t off = (part - 1) * opts_.part_size;
      Request put = MakeRequest("PUT", bucket, key);
      put.query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}};
      if (Error err =
              PrepareBody(sending, put, fd, off, std::min(opts_.part_size, size - off), path);
          err) {
        return fail(err);
      }
      auto resp = Do(sending, put);
      if (!resp) return fail(resp.error());
      if (resp->etag.empty()) {
        return fail(errors::Newf("s3: %s: part %d has no ETag", put.What().c_str(), part));
      }
      etags[static_cast<size_t>(part - 1)] = std::move(resp->etag);
    }
  };
  {
    std::vector<std::jthread> others;
    for (int i = 1; i < connections; i++) others.emplace_back(send);
    send();
  }
  if (failed) return abort(failed);
  std::string complete = "<CompleteMultipartUpload>";
  for (int part = 1; part <= parts; part++) {
    // The tag goes back inside XML text.
    std::string escaped;
    for (char c : etags[static_cast<size_t>(part - 1)]) {
      if (c == '&')
        escaped += "&amp;";
      else if (c == '<')
        escaped += "&lt;";
      else if (c == '>')
        escaped += "&gt;";
      else if (c == '"')
        escaped += "&quot;";
      else
        escaped.push_back(c);
    }
    complete += "<Part><PartNumber>" + std::to_string(part) + "</PartNumber><ETag>" + escaped +
                "</ETag></Part>";
  }
  complete += "</CompleteMultipartUpload>";
  if (Error err = SameSize(fd, size, path); err) return abort(err);
  Request done = MakeRequest("POST", bucket, key);
  done.query = {{"uploadId", upload_id}};
  done.headers = {{"Content-Type", "application/xml"}};
  done.body = complete;
  done.payload_hash = SHA256Hex(complete);
  auto resp = Do(ctx, done);
  if (!resp) return abort(resp.error());
  // A completion can fail after its status line was sent: the error is then in the body.
  if (std::string text = ErrorText(resp->body); !text.empty()) {
    return abort(errors::Newf("s3: %s: %s", done.What().c_str(), text.c_str()));
  }
  return Error();
}

Result<int64_t> Client::Size(const sync::Context& ctx, const std::string& bucket,
                             const std::string& key) {
  Request req = MakeRequest("HEAD", bucket, key);
  auto resp = Do(ctx, req);
  if (!resp) return Unexpected(resp.error());
  if (resp->announced < 0) {
    return Unexpected(errors::Newf("s3: %s: no size in the answer", req.What().c_str()));
  }
  return resp->announced;
}

Result<std::vector<Object>> Client::List(const sync::Context& ctx, const std::string& bucket,
                                         const std::string& prefix, const std::string& delimiter) {
  std::vector<Object> out;
  std::string token;
  // A store that hands out tokens in a cycle would keep this listing, and the backup lock
  // held around it, going for ever.
  std::set<std::string> seen;
  for (int page = 1;; page++) {
    if (page > kMaxListPages) {
      return Unexpected(errors::Newf("s3: GET %s: the listing goes on past %d pages",
                                     bucket.c_str(), kMaxListPages));
    }
    Request req = MakeRequest("GET", bucket, "");
    req.query = {
        {"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(opts_.list_page_size)}};
    if (!delimiter.empty()) req.query.emplace_back("delimiter", delimiter);
    if (!token.empty()) req.query.emplace_back("continuation-token", token);
    auto resp = Do(ctx, req);
    if (!resp) return Unexpected(resp.error());
    auto pt = ParseXML(resp->body);
    auto root = pt ? pt->get_child_optional("ListBucketResult") : boost::none;
    if (!root) {
      return Unexpected(errors::Newf("s3: %s: the listing does not parse", req.What().c_str()));
    }
    try {
      for (const auto& [name, child] : *root) {
        if (name != "Contents") continue;
        out.push_back({child.get<std::string>("Key"), child.get<int64_t>("Size")});
      }
    } catch (const std::exception&) {
      return Unexpected(
          errors::Newf("s3: %s: a listed object has no key or size", req.What().c_str()));
    }
    bool truncated = root->get<std::string>("IsTruncated", "false") == "true";
    std::string next = root->get<std::string>("NextContinuationToken", "");
    if (!truncated) break;
    if (next.empty()) {
      return Unexpected(
          errors::Newf("s3: %s: a truncated listing names no next page", req.What().c_str()));
    }
    if (!seen.insert(token).second || seen.count(next) > 0) {
      return Unexpected(
          errors::Newf("s3: %s: the listing names a page it gave before", req.What().c_str()));
    }
    token = next;
  }
  return out;
}

Error Client::Delete(const sync::Context& ctx, const std::string& bucket, const std::string& key) {
  Request req = MakeRequest("DELETE", bucket, key);
  auto resp = Do(ctx, req);
  return resp ? Error() : resp.error();
}

Result<int64_t> Client::GetToFile(const sync::Context& ctx, const std::string& bucket,
                                  const std::string& key, const std::string& path) {
  // Exclusive and never through a link: a name planted beforehand is refused, not written.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) {
    return Unexpected(errors::Newf("create %s: %s", path.c_str(), std::strerror(errno)));
  }
  return GetToFd(ctx, bucket, key, f.fd, path);
}

Result<int64_t> Client::GetToFd(const sync::Context& ctx, const std::string& bucket,
                                const std::string& key, int fd, const std::string& path) {
  Request req = MakeRequest("GET", bucket, key);
  req.out_fd = fd;
  auto resp = Do(ctx, req);
  if (!resp) return Unexpected(resp.error());
  if (resp->announced >= 0 && resp->received != resp->announced) {
    return Unexpected(errors::Newf("s3: %s: received %lld of %lld bytes", req.What().c_str(),
                                   static_cast<long long>(resp->received),
                                   static_cast<long long>(resp->announced)));
  }
  if (::fsync(fd) != 0) {
    return Unexpected(errors::Newf("sync %s: %s", path.c_str(), std::strerror(errno)));
  }
  return resp->received;
}

}  // namespace platform::s3
