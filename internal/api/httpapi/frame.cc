/*
 * Turns a raw request into the pieces handlers work with, and their results and errors into JSON
 * answers. Router::Match picks a route id and leaves the pattern and decoded parameters in the
 * request. The query helpers parse the target anew on each call, while ReadBody yields a Json
 * value that an ObjectReader then takes apart field by field. A refused input travels as an Error
 * until ErrorResponse maps it to a status, a body and headers. ClientAddress works out whom a
 * connection belongs to. Routes must be added before matching starts, and WebSocketSlots guards
 * its counters with a mutex.
 */
#include "internal/api/httpapi/frame.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/dberr/dberr.h"
#include "platform/text/text.h"

namespace korvane::httpapi {

namespace {

// The value of one hex digit in either case, or -1 for another character. Callers must test for -1
// before combining two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-style unescaping: "+" is a blank.
std::optional<std::string> QueryUnescape(std::string_view s) {
  // Shared by names and values of the query. It differs from PathUnescape in the plus sign, which
  // a path keeps as it is.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Two more characters must follow the percent sign: "%4" has size 2, so 0 + 2 >= 2 refuses
      // it, while "%41" passes and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The first digit is the high half of the byte: "2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step then passes the percent sign.
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Every (name, value) of the query, in order; pairs with bad escapes are left out.
template <class Fn>
void EachQuery(std::string_view q, Fn fn) {
  // Calls fn with the decoded name and value until the query runs out or fn returns false. Both
  // strings are fresh for each pair, so fn may move from them.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The last pair has no "&" after it. Without the npos case, npos + 1 would wrap to 0 and the
    // loop would see the same query forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped, and so is a whole pair holding a raw semicolon;
    // an escaped one (%3B) passes, since this test runs before decoding.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A name without "=" counts as present with an empty value, and only the first "=" separates:
    // "a=b=c" gives "a" and "b=c".
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (!fn(*key, *value)) return;
  }
}

// Keeps empty pieces, so "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
// Router::Match relies on this to notice doubled and trailing slashes. The pieces are views into
// the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s = s.substr(at + 1);
  }
}

// Wraps a message as an invalid-argument error, the kind that ToErrorBody can show to the client
// with its reason.
Error Invalid(std::string_view reason, std::string msg) {
  return dberr::ToError(
      dberr::Error(dberr::Kind::InvalidArgument, std::string(reason), std::move(msg)));
}

}  // namespace

// The result is a view into target, still percent-encoded. With no "?" find gives npos and substr
// keeps the whole target.
std::string_view Request::Path() const {
  std::string_view t(target);
  return t.substr(0, t.find('?'));
}

std::string_view Request::RawQuery() const {
  std::string_view t(target);
  size_t q = t.find('?');
  // The npos case needs its own branch: npos + 1 is 0, which would hand back the path as the
  // query.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// The view points into this request's headers and is valid only while they stay unchanged. An
// absent header and one with an empty value look the same here; HasHeader tells them apart.
std::string_view Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (platform::text::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (platform::text::EqualFold(h.name, name)) return true;
  }
  return false;
}

// Keeps the order in which the headers arrived, which ClientAddress needs when it joins repeated
// lines.
std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (platform::text::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::optional<std::string> out;
  // Returning false ends the walk at the first match, so later duplicates are ignored. A pair with
  // a bad escape never gets here, so a good duplicate after it can still be found.
  EachQuery(RawQuery(), [&](const std::string& k, std::string& v) {
    if (k != name) return true;
    out = std::move(v);
    return false;
  });
  return out;
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  EachQuery(RawQuery(), [&](const std::string& k, std::string& v) {
    if (k == name) out.push_back(std::move(v));
    return true;
  });
  return out;
}

// Removes before it adds, so the name ends up with exactly one value, placed last. Add leaves
// existing headers of the name in place.
void Response::Set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return platform::text::EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

void Response::Add(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

std::string_view Response::Get(std::string_view name) const {
  for (const Header& h : headers) {
    if (platform::text::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// Decodes after the path was split, so a decoded slash stays inside its segment.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Registers one pattern under the caller's id. Anything but "/" must be a method, one blank and a
// path starting with a slash, because the code cuts at the blank and drops the path's first
// character unchecked. "GET /a/{p}/b" becomes method "GET" with segments "a", "{p}" and "b".
void Router::Add(std::string_view pattern, int id) {
  // The catch-all lives outside routes_, so it never competes with real patterns; adding it again
  // replaces the earlier id.
  if (pattern == "/") {
    fallback_ = id;
    fallback_pattern_ = "/";
    return;
  }
  Route r;
  r.pattern = std::string(pattern);
  size_t blank = pattern.find(' ');
  r.method = std::string(pattern.substr(0, blank));
  std::string_view path = pattern.substr(blank + 1);
  for (std::string_view seg : Split(path.substr(1), '/')) r.segments.emplace_back(seg);
  r.id = id;
  routes_.push_back(std::move(r));
}

// Decodes the path into segments, then scans the whole table, keeping the best candidate so far.
// The pattern stored in the request is a view into this router's strings, so the router must
// outlive the request and gain no routes while that view is in use.
int Router::Match(Request& req) const {
  // Set up front so that each early return below already leaves the request describing the
  // catch-all, without parameters from an earlier match.
  req.pattern = fallback_pattern_;
  req.params.clear();
  std::string_view path = req.Path();
  if (path.empty() || path[0] != '/') return fallback_;
  std::vector<std::string> segs;
  for (std::string_view raw : Split(path.substr(1), '/')) {
    if (raw.empty() || raw == "." || raw == "..") return fallback_;
    auto seg = PathUnescape(raw);
    // Checked again after decoding, since "%2e%2e" passes the raw test above and turns into ".."
    // only here.
    if (!seg || *seg == "." || *seg == "..") return fallback_;
    segs.push_back(std::move(*seg));
  }
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    // A HEAD request may take a GET pattern. A HEAD pattern of the same shape wins only if it was
    // added first, as the choice below looks at segments and not at methods.
    if (r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; i++) {
      const std::string& s = r.segments[i];
      bool param = !s.empty() && s.front() == '{';
      ok = param || s == segs[i];
    }
    if (!ok) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    // The first segment where the two differ in kind decides: a literal wins.
    for (size_t i = 0; i < segs.size(); i++) {
      bool bp = best->segments[i].front() == '{', rp = r.segments[i].front() == '{';
      if (bp != rp) {
        if (bp) best = &r;
        break;
      }
    }
  }
  if (best == nullptr) return fallback_;
  req.pattern = best->pattern;
  for (size_t i = 0; i < segs.size(); i++) {
    // Parameters go out in pattern order without names, so handlers read them by position, as in
    // params[0].
    if (best->segments[i].front() == '{') req.params.push_back(std::move(segs[i]));
  }
  return best->id;
}

// Addresses are stored in network byte order, first octet in bytes[0], which is what the prefix
// masks count on. Overlong text is refused before it is copied; the copy is needed because
// inet_pton wants a terminated string.
std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string s(text);
  IPAddr a;
  // Without a colon the text can only be IPv4. A "%" is not looked for on this path, so inet_pton
  // refuses an IPv4 address with a zone.
  if (s.find(':') == std::string::npos) {
    in_addr v4;
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    a.v4 = true;
    // Only four bytes are written; the other twelve stay zero from the initializer, and the
    // comparison in IPPrefix::Contains runs over all sixteen.
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  size_t pct = s.find('%');
  if (pct != std::string::npos) {
    a.zone = s.substr(pct + 1);
    // A "%" with nothing after it is refused, so an empty zone field means that the text had none.
    if (a.zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  return a;
}

IPAddr IPAddr::Unmap() const {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes. The result
  // carries no zone, so callers that care about one must look at it first.
  if (v4 || std::memcmp(bytes.data(), kMapped, 12) != 0) return *this;
  IPAddr out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::string IPAddr::String() const {
  // Unmapping would lose the zone, so a zoned address is printed in its IPv6 form.
  IPAddr a = zone.empty() ? Unmap() : *this;
  char buf[INET6_ADDRSTRLEN + 1];
  if (a.v4) {
    inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!a.zone.empty()) out += "%" + a.zone;
  return out;
}

// Without a slash the prefix is as long as the address, 32 or 128 bits. The family is fixed by how
// the text is written: an IPv4-mapped address stays IPv6 here.
Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<IPAddr> a = IPAddr::Parse(text.substr(0, slash));
  if (!a) {
    return platform::Unexpected(platform::errors::New(
        "netip.ParsePrefix(" + platform::text::Quote(text) + "): invalid IP address"));
  }
  // Contains refuses zoned addresses, so a zone in the prefix text would have no meaning and is
  // dropped.
  a->zone.clear();
  int max = a->v4 ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    auto r = std::from_chars(b.data(), b.data() + b.size(), bits);
    // The number must fill the rest of the text and fit the family, so "/33" fails for IPv4; a
    // leading zero such as "/08" is refused too, while "/0" is allowed.
    if (b.empty() || r.ec != std::errc() || r.ptr != b.data() + b.size() || bits < 0 ||
        bits > max || (b.size() > 1 && b[0] == '0')) {
      return platform::Unexpected(platform::errors::New(
          "netip.ParsePrefix(" + platform::text::Quote(text) + "): bad bits after slash"));
    }
  }
  IPPrefix p;
  p.bits = bits;
  p.addr = *a;
  for (int i = 0; i < 16; i++) {
    // Counts how many bits of byte i belong to the network. For /20, bytes 0 and 1 keep 8, byte 2
    // keeps 20 - 16 = 4 with mask 0xf0, and the rest clamp to 0 and are cleared.
    int keep = std::clamp(bits - i * 8, 0, 8);
    p.addr.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return p;
}

// Masks only the address under test, so addr must already be masked as Parse leaves it; a host bit
// left in addr would make each comparison of that byte fail. Addresses of the other family do not
// match, hence the Unmap in Trusted.
bool IPPrefix::Contains(const IPAddr& a) const {
  if (!a.zone.empty() || a.v4 != addr.v4) return false;
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    if ((a.bytes[i] & mask) != addr.bytes[i]) return false;
  }
  return true;
}

bool Trusted(const std::vector<IPPrefix>& proxies, const IPAddr& a) {
  // Must come before Unmap, which would strip the zone from a mapped address and let it match an
  // IPv4 prefix.
  if (!a.zone.empty()) return false;
  IPAddr u = a.Unmap();
  for (const IPPrefix& p : proxies) {
    if (p.Contains(u)) return true;
  }
  return false;
}

// The forwarding header counts only when the peer itself is a trusted proxy; otherwise a client
// could name its own address. The answer falls back to the peer's host when the header is absent,
// holds an unreadable element too early, or lists nothing but trusted proxies.
std::string ClientAddress(const Request& req, const std::vector<IPPrefix>& proxies) {
  std::string_view r = req.remote;
  std::string remote(r);
  // "host:port" and "[v6]:port".
  size_t colon = r.rfind(':');
  if (!r.empty() && r.front() == '[') {
    size_t close = r.find(']');
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the host is the three
    // characters between the brackets. Any other bracketed form is kept whole.
    if (close != std::string_view::npos && close + 1 == colon) remote = r.substr(1, close - 1);
  } else if (colon != std::string_view::npos && r.find(':') == colon) {
    remote = r.substr(0, colon);
  }
  std::optional<IPAddr> ra = IPAddr::Parse(remote);
  if (!ra || !Trusted(proxies, *ra)) return remote;
  std::string joined;
  // Repeated headers are joined in order, so the end of the list is still the element added last.
  for (std::string_view v : req.HeaderValues("X-Forwarded-For")) {
    if (!joined.empty()) joined += ",";
    joined.append(v);
  }
  if (joined.empty()) return remote;
  std::vector<std::string_view> parts = Split(joined, ',');
  // Proxies append the peer they saw, so the list is read from the right. With trusted proxies T1
  // and T2 and the list "x, c, T2" sent by T1, T2 is skipped and c is returned; x is never looked
  // at, because c could have written it.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string_view e = platform::text::TrimSpace(*it);
    std::optional<IPAddr> a = IPAddr::Parse(e);
    // Nothing left of an unreadable element is used; the peer's host is returned instead.
    if (!a) break;
    if (!Trusted(proxies, *a)) return a->String();
  }
  return remote;
}

Result<std::optional<uint64_t>> QueryUint(const Request& req, std::string_view name, uint64_t max) {
  std::optional<std::string> v = req.Query(name);
  if (!v || v->empty()) return std::optional<uint64_t>();
  uint64_t n = 0;
  // For an unsigned type from_chars takes no sign or leading blank and reports overflow in ec.
  // Comparing ptr with the end refuses trailing text such as "12x".
  auto r = std::from_chars(v->data(), v->data() + v->size(), n, 10);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size() || n > max) {
    return platform::Unexpected(
        dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                   "query parameter %s must be a whole number from 0 to %llu",
                   std::string(name).c_str(), static_cast<unsigned long long>(max)));
  }
  return std::optional<uint64_t>(n);
}

// An empty value counts as absent and gives def. The words are matched exactly, so "TRUE" is an
// error and not a silent default.
Result<bool> QueryBool(const Request& req, std::string_view name, bool def) {
  std::optional<std::string> v = req.Query(name);
  if (!v || v->empty()) return def;
  if (*v == "true" || *v == "1") return true;
  if (*v == "false" || *v == "0") return false;
  return platform::Unexpected(dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                                         "query parameter %s must be true or false",
                                         std::string(name).c_str()));
}

// An empty word means highest first, so a caller can pass a missing parameter as an empty string.
Result<bool> Ascending(std::string_view word) {
  if (word.empty() || word == "desc" || word == "highest") return false;
  if (word == "asc" || word == "lowest") return true;
  return platform::Unexpected(dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                                         "order must be highest or lowest"));
}

std::string FormatTime(int64_t ms) { return platform::text::FormatRFC3339Millis(ms); }

// Tries milliseconds first and accepts them only if the digits reach the end.
// "2026-10-24T14:00:00Z" stops at the first dash and goes on to the RFC 3339 parser, while a bare
// "2026" means 2026 milliseconds, not a year. The name serves only the error message.
Result<int64_t> ParseTime(std::string_view name, std::string_view text) {
  if (!text.empty()) {
    std::string_view digits = text;
    // from_chars does not accept a plus sign, so one is taken off here.
    if (digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
    if (!digits.empty() && digits.front() != '+' && r.ec == std::errc() &&
        r.ptr == digits.data() + digits.size()) {
      return n;
    }
    Result<int64_t> t = platform::text::ParseRFC3339(text);
    if (t) return *t;
  }
  return platform::Unexpected(
      dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                 "%s must be a time like 2026-10-24T14:00:00Z, or milliseconds since 1970",
                 std::string(name).c_str()));
}

int StatusOfKind(int kind) { return dberr::HttpStatus(static_cast<dberr::Kind>(kind)); }

// A status of 0 covers both an error that is no dberr::Error and a kind outside the table. Both
// give the client a fixed text, so internal details reach only the log; a null log keeps even that
// quiet, which the change feed uses for cancelled polls.
ErrorBody ToErrorBody(const Error& err, platform::logging::Logger* log) {
  ErrorBody b;
  std::shared_ptr<const dberr::Error> e = dberr::As(err);
  int status = e == nullptr ? 0 : StatusOfKind(static_cast<int>(e->kind));
  if (status == 0) {
    if (log != nullptr) log->Error("internal error", {platform::logging::Err(err)});
    b.status = 500;
    b.reason = "INTERNAL";
    b.message = "internal error";
    return b;
  }
  b.status = status;
  b.reason = e->reason;
  b.message = e->msg;
  // The cast drops fractions of a millisecond, so a shorter delay becomes 0 and is left out of the
  // body.
  b.retry_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(e->retry_after).count();
  if (b.retry_after_ms < 0) b.retry_after_ms = 0;
  // The error counts writes from 1 and uses 0 for none, while the body counts from 0: write 3
  // becomes index 2, and 0 becomes -1.
  b.write_index = e->write > 0 ? e->write - 1 : -1;
  return b;
}

void WriteErrorBody(JsonWriter& w, const ErrorBody& b) {
  w.BeginObject();
  w.Key("status").Int(b.status);
  w.Key("reason").String(b.reason);
  w.Key("message").String(b.message);
  if (b.retry_after_ms > 0) w.Key("retry_after_ms").Int(b.retry_after_ms);
  // Index 0 is the first write and must be sent, hence >= here where the delay above uses >.
  if (b.write_index >= 0) w.Key("write_index").Int(b.write_index);
  w.EndObject();
}

Response ErrorResponse(const Error& err, platform::logging::Logger* log) {
  ErrorBody b = ToErrorBody(err, log);
  JsonWriter w;
  w.BeginObject().Key("error");
  WriteErrorBody(w, b);
  w.EndObject();
  Response r = JsonResponse(b.status, w);
  // At most one of these headers is set. A 401 with a delay still carries it in the body, just not
  // as Retry-After.
  if (b.status == 401) {
    r.Set("WWW-Authenticate", "Bearer realm=\"korvane\"");
  } else if (b.retry_after_ms > 0) {
    // The header counts whole seconds, so the delay is rounded up to keep clients from returning
    // early: 1500 gives 2499 / 1000 = 2, and 1000 gives 1.
    r.Set("Retry-After", std::to_string((b.retry_after_ms + 999) / 1000));
  } else if (b.status == 503) {
    r.Set("Retry-After", "1");
  }
  return r;
}

Response JsonResponse(int status, const JsonWriter& w) {
  Response r;
  // Returns before the writer is looked at, so its content and any failure in it are ignored, and
  // no Content-Type is set.
  if (status == 204) {
    r.status = 204;
    return r;
  }
  // A failed encoding overrides the requested status. The body is a literal because going through
  // a writer again could fail again.
  if (!w.ok()) {
    r.status = 500;
    r.body =
        "{\"error\":{\"status\":500,\"reason\":\"INTERNAL\",\"message\":\"internal error\"}}\n";
  } else {
    r.status = status;
    r.body.reserve(w.text().size() + 1);
    r.body = w.text();
    r.body.push_back('\n');
  }
  r.Set("Content-Type", "application/json; charset=utf-8");
  return r;
}

Error InvalidBody(std::string_view why) {
  return Invalid("INVALID_JSON", "invalid JSON body: " + std::string(why));
}

// Checks run from cheap to costly: size, blank body, parse, then what follows the value. Any JSON
// type passes; ObjectReader::Of is what demands an object.
Result<Json> ReadBody(const Request& req) {
  // The flag comes first because an oversized body was not read, so its size alone would not show
  // the excess.
  if (req.body_too_large || req.body.size() > kMaxBody) {
    return platform::Unexpected(dberr::New(dberr::Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                           "request body is larger than %zu bytes", kMaxBody));
  }
  std::string_view body = req.body;
  if (platform::text::TrimSpace(body).empty()) return platform::Unexpected(InvalidBody("EOF"));
  size_t used = 0;
  Result<Json> j = jsonvalue::ParseFirst(body, &used);
  if (!j) {
    std::string why = j.error().Message();
    constexpr std::string_view kPrefix = "invalid JSON: ";
    // InvalidBody adds its own opening words, so the parser's are cut to avoid saying "invalid
    // JSON" twice.
    if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
    return platform::Unexpected(InvalidBody(why));
  }
  std::string_view rest = body.substr(used);
  // With only blanks left, find_first_not_of gives npos; min turns that into the full size, since
  // remove_prefix must not go past the end.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
  if (!rest.empty()) {
    return platform::Unexpected(InvalidBody("unexpected data after the object"));
  }
  return j;
}

// The reader keeps a pointer to value and does not copy it, so the Json must outlive the reader.
Result<ObjectReader> ObjectReader::Of(const Json& value, std::string what) {
  if (value.type() != Json::Type::kObject) {
    return platform::Unexpected(InvalidBody(what + " must be an object"));
  }
  return ObjectReader(&value, std::move(what));
}

// The getters do not look for unknown members, so an endpoint has to call this itself to refuse
// them.
Error ObjectReader::Only(std::initializer_list<std::string_view> known) const {
  for (const auto& [name, v] : obj_->object()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return InvalidBody("unknown field " + platform::text::Quote(name) +
                         (what_ == "body" ? "" : " in " + what_));
    }
  }
  return Error();
}

// Puts the path of a nested object before the field: "text" in "writes[0]" is reported as
// "writes[0].text", while a field of the top-level body stands alone.
Error ObjectReader::Bad(std::string_view name, std::string_view want) const {
  std::string where = what_ == "body" ? "" : what_ + ".";
  return InvalidBody("field " + platform::text::Quote(where + std::string(name)) + " must be " +
                     std::string(want));
}

// A JSON null reads as absent, as in the other getters. An empty string is a present value, so
// callers can tell it from nullopt.
Result<std::optional<std::string>> ObjectReader::String(std::string_view name) const {
  const Json* v = Get(name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (v->type() != Json::Type::kString) return platform::Unexpected(Bad(name, "a string"));
  return std::optional<std::string>(v->text());
}

Result<std::optional<bool>> ObjectReader::Bool(std::string_view name) const {
  const Json* v = Get(name);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (v->type() != Json::Type::kBool) return platform::Unexpected(Bad(name, "true or false"));
  return std::optional<bool>(v->boolean());
}

Result<std::optional<uint64_t>> ObjectReader::Uint(std::string_view name) const {
  const Json* v = Get(name);
  if (v == nullptr || v->is_null()) return std::optional<uint64_t>();
  uint64_t n = 0;
  if (v->type() == Json::Type::kNumber) {
    // Parses the number's exact text, so values above 2^53 lose no digits. "-1", "1.0" and "1e3"
    // are refused because parsing does not reach the end, and a value past 64 bits because ec
    // reports it.
    const std::string& t = v->text();
    auto r = std::from_chars(t.data(), t.data() + t.size(), n, 10);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return std::optional<uint64_t>(n);
  }
  return platform::Unexpected(Bad(name, "a whole number from 0 to 18446744073709551615"));
}

// A null pointer means absent or JSON null and is a success, so callers must test the pointer as
// well as the Result.
Result<const Json*> ObjectReader::Object(std::string_view name) const {
  const Json* v = Get(name);
  if (v == nullptr || v->is_null()) return static_cast<const Json*>(nullptr);
  if (v->type() != Json::Type::kObject) return platform::Unexpected(Bad(name, "an object"));
  return v;
}

Result<const Json*> ObjectReader::Array(std::string_view name) const {
  const Json* v = Get(name);
  if (v == nullptr || v->is_null()) return static_cast<const Json*>(nullptr);
  if (v->type() != Json::Type::kArray) return platform::Unexpected(Bad(name, "an array"));
  return v;
}

// An empty array gives an empty vector, which differs from nullopt for an absent field. One
// element of another type, null included, refuses the whole array.
Result<std::optional<std::vector<std::string>>> ObjectReader::Strings(std::string_view name) const {
  Result<const Json*> a = Array(name);
  if (!a) return platform::Unexpected(a.error());
  if (*a == nullptr) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  for (const Json& e : (*a)->array()) {
    if (e.type() != Json::Type::kString) {
      return platform::Unexpected(Bad(name, "an array of strings"));
    }
    out.push_back(e.text());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Checks both caps and counts under one lock, so two callers cannot take the last slot together.
// Each true result must be paired with one Release for the same address; after false nothing was
// counted.
bool WebSocketSlots::Acquire(const std::string& address) {
  std::lock_guard<std::mutex> l(mu_);
  int& n = per_address_[address];
  if (open_ >= max_ || n >= kMaxWebSocketsPerAddress) {
    // The lookup above created an entry of 0 if the address was new. Removing it keeps refused
    // addresses from filling the map while the total cap is reached.
    if (n == 0) per_address_.erase(address);
    return false;
  }
  open_++;
  n++;
  return true;
}

// Lowers the total without checking the address, so a call without a matching Acquire would throw
// the count off.
void WebSocketSlots::Release(const std::string& address) {
  std::lock_guard<std::mutex> l(mu_);
  open_--;
  auto it = per_address_.find(address);
  // Drops the entry with its last connection, so the map holds only addresses that have one open.
  if (it != per_address_.end() && --it->second < 1) per_address_.erase(it);
}

// A snapshot: the number may change as soon as the lock is released, so Acquire must decide
// whether there is room.
int WebSocketSlots::Open() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_;
}

}  // namespace korvane::httpapi
