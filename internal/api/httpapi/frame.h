// What every endpoint of the HTTP API shares, independent of the HTTP library: requests and
// answers, the route table's matching, client addresses behind trusted proxies, query
// parameters, the two time forms, error bodies, request bodies and WebSocket connection slots.
//
// Request bodies: one JSON value, numbers kept as their exact text, a member the endpoint does
// not name refused, a duplicate member name refused (never "last one wins"), and nothing but
// blanks after the value.
//
// Pure functions unless a member says otherwise; WebSocketSlots is safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/api/httpapi/json_writer.h"
#include "internal/jsonvalue/json.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::httpapi {

using jsonvalue::Json;
using platform::Error;
using platform::Result;

inline constexpr size_t kMaxBody = 4194304;
inline constexpr int kDefaultMaxWebSockets = 10000;
inline constexpr int kMaxWebSocketsPerAddress = 100;

struct Header {
  std::string name;
  std::string value;
};

// One HTTP request as the handlers see it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<Header> headers;
  std::string body;
  bool body_too_large = false;  // the body was longer than kMaxBody and was not read
  std::string remote;           // the peer's "host:port"
  // Ends when the server shuts down (and, for a waiting poll, at its deadline).
  platform::sync::Context ctx = platform::sync::Context::Background();
  // Filled by routing: the matched pattern and its parameters, percent-decoded, in order.
  std::string_view pattern;
  std::vector<std::string> params;

  std::string_view Path() const;
  std::string_view RawQuery() const;
  // The first value of the header (names compare without regard to case); empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The first value of a query parameter; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Replaces every header of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const;
};

// Method-and-pattern routing. A pattern is "METHOD /a/{p}/b" or "/" (every method and path
// that no other pattern takes). The raw path is split at "/" before its segments are
// percent-decoded, so "a%2Fb" is one segment; a parameter takes one non-empty segment; where a
// literal and a parameter both match, the literal wins; GET patterns answer HEAD too. Paths with
// empty, "." or ".." segments, or with bad percent-escapes, reach the catch-all.
class Router {
 public:
  void Add(std::string_view pattern, int id);
  // The id of the route for the request, or the catch-all's (-1 without one); the pattern and
  // the decoded parameters are stored in the request.
  int Match(Request& req) const;

 private:
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a parameter
    int id;
  };
  std::vector<Route> routes_;
  int fallback_ = -1;
  std::string fallback_pattern_;
};

// Percent-decoding of one path segment; nullopt for a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);

// An IP address as the trusted-proxy rules see it.
struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
  std::string zone;                 // IPv6 zone, if any

  // Dotted IPv4 or IPv6 text, an IPv6 zone after "%" allowed.
  static std::optional<IPAddr> Parse(std::string_view text);
  // An IPv4-mapped IPv6 address as IPv4; any other unchanged.
  IPAddr Unmap() const;
  // The text form, IPv4-mapped addresses as plain IPv4.
  std::string String() const;
};

struct IPPrefix {
  IPAddr addr;  // masked to its network
  int bits = 0;

  // "10.0.0.0/8", "fd00::/8", or a single address (of its full length); the address is masked.
  static Result<IPPrefix> Parse(std::string_view text);
  bool Contains(const IPAddr& a) const;
};

// Whether a (IPv4-mapped addresses as IPv4) lies in any prefix; a zoned address never does.
bool Trusted(const std::vector<IPPrefix>& proxies, const IPAddr& a);
// The address that authentication and the WebSocket slots use: the peer's host, or behind
// trusted proxies the nearest untrusted "X-Forwarded-For" element.
std::string ClientAddress(const Request& req, const std::vector<IPPrefix>& proxies);

// Query parameters, by their first value.
// Empty or absent: nullopt. Else a base-10 whole number without sign, at most max.
Result<std::optional<uint64_t>> QueryUint(const Request& req, std::string_view name, uint64_t max);
Result<bool> QueryBool(const Request& req, std::string_view name, bool def);
// The leaderboard order: true for lowest first.
Result<bool> Ascending(std::string_view word);

// "2023-11-14T22:13:20.123Z".
std::string FormatTime(int64_t ms);
// Unix milliseconds as a signed decimal, or an RFC 3339 date-time cut to the millisecond.
Result<int64_t> ParseTime(std::string_view name, std::string_view text);

// The error body of every refusal.
struct ErrorBody {
  int status = 500;
  std::string reason;
  std::string message;
  int64_t retry_after_ms = 0;  // left out when 0
  int32_t write_index = -1;    // left out when negative
};
int StatusOfKind(int kind);  // 0 for a kind outside the table
// The body of err; an error that is no client error is logged (when log is given) and hidden.
ErrorBody ToErrorBody(const Error& err, platform::logging::Logger* log);
void WriteErrorBody(JsonWriter& w, const ErrorBody& body);
// The whole error answer: {"error": body}, with WWW-Authenticate or Retry-After.
Response ErrorResponse(const Error& err, platform::logging::Logger* log);
// A JSON answer with its line feed; status 204 has no body. A failed encoding answers the fixed
// internal-error body.
Response JsonResponse(int status, const JsonWriter& w);

// Reads the request's body as one JSON value.
Result<Json> ReadBody(const Request& req);

// Strict reading of one decoded JSON object: members the caller does not name are refused,
// types are checked; every refusal is kind 1 "INVALID_JSON" "invalid JSON body: ...".
class ObjectReader {
 public:
  // Refuses anything but an object; what names the value in messages ("body", "writes[0]").
  static Result<ObjectReader> Of(const Json& value, std::string what);
  // Refuses the first member not in known.
  [[nodiscard]] Error Only(std::initializer_list<std::string_view> known) const;

  const Json* Get(std::string_view name) const { return obj_->Find(name); }
  Result<std::optional<std::string>> String(std::string_view name) const;
  Result<std::optional<bool>> Bool(std::string_view name) const;
  Result<std::optional<uint64_t>> Uint(std::string_view name) const;
  // The member, which must be an object (or absent).
  Result<const Json*> Object(std::string_view name) const;
  Result<const Json*> Array(std::string_view name) const;
  Result<std::optional<std::vector<std::string>>> Strings(std::string_view name) const;

  [[nodiscard]] Error Bad(std::string_view name, std::string_view want) const;

 private:
  ObjectReader(const Json* obj, std::string what) : obj_(obj), what_(std::move(what)) {}
  const Json* obj_;
  std::string what_;
};
// The body refusal: kind 1 "INVALID_JSON" "invalid JSON body: <why>".
[[nodiscard]] Error InvalidBody(std::string_view why);

// WebSocket connection slots: a total cap and kMaxWebSocketsPerAddress per client address.
class WebSocketSlots {
 public:
  explicit WebSocketSlots(int max) : max_(max <= 0 ? kDefaultMaxWebSockets : max) {}
  bool Acquire(const std::string& address);
  void Release(const std::string& address);
  int Open() const;

 private:
  const int max_;
  mutable std::mutex mu_;
  int open_ = 0;
  std::unordered_map<std::string, int> per_address_;
};

}  // namespace korvane::httpapi
