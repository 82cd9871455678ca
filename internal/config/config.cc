/*
 * Reads the YAML configuration, checks it and gathers the problems it finds into one message.
 * Parse starts from the defaults, lets DecodeMap walk the YAML tree by the key table that Schema
 * builds over the same Config, and then runs Validate on the outcome, whether or not decoding
 * failed. Load just fetches the text for Parse. The decoders write into the Config by reference,
 * so the table must not outlive it. ResolvePaths and WireAddress are for callers holding a
 * finished Config; Parse leaves relative paths as written.
 */
#include "internal/config/config.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/text/text.h"

namespace korvane::config {

namespace errors = platform::errors;
using platform::text::Quote;

namespace {

// Replaces each "{}" of pattern by the next argument, as a stream prints it.
void FormatInto(std::ostringstream& out, std::string_view pattern) { out << pattern; }
// Prints the pattern up to its first placeholder, then the argument, and recurses on what follows.
// Printed arguments are not scanned again, so a value that itself contains "{}" comes out
// unchanged. Surplus arguments are dropped, and a placeholder without an argument is printed
// literally by the overload above.
template <typename T, typename... Rest>
void FormatInto(std::ostringstream& out, std::string_view pattern, const T& first,
                const Rest&... rest) {
  size_t at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out << pattern;
    return;
  }
  out << pattern.substr(0, at) << first;
  FormatInto(out, pattern.substr(at + 2), rest...);
}
template <typename... Args>
std::string Fmt(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  FormatInto(out, pattern, args...);
  return out.str();
}

}  // namespace

// The defaults are built once and handed out as a copy, so a caller may change its Config without
// affecting later calls.
Config Default() {
  static const Config kDefaults;
  return kDefaults;
}

namespace {

// ---- Decoding -----------------------------------------------------------------------------

// A decoding problem: where it is and what is wrong.
struct DecodeError {
  YAML::Mark mark;
  std::string what;
};

std::string Where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return Fmt("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// A plain (unquoted) scalar may be a number or a boolean; a quoted one is always a string.
bool Plain(const YAML::Node& node) { return node.Tag() == "?"; }

// Decimal only: an optional sign and digits, without leading zeros, so that "010" and "0x10"
// never read as another number than the operator meant.
bool ParseDecimal(const std::string& s, int64_t& out) {
  size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // Catches the empty string and a lone sign, so that reading s[0] further down is within bounds.
  if (start == s.size()) return false;
  for (size_t i = start; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // The sign does not count as a digit: "0" and "-0" pass, "00" and "-010" do not.
  if (s.size() - start > 1 && s[start] == '0') return false;
  // from_chars accepts a minus but no plus, so a leading plus is skipped by hand.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), out);
  // A number beyond 64 bits has passed the digit checks and fails here, through ec.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// One field of a section: how to decode a node into the record. The node is never null: the
// map's decoder reports an empty value itself.
struct Field {
  std::string key;
  // The function holds a reference to the member it fills, so a Field may be used only while its
  // Config is alive and in place. It adds a problem to the list instead of throwing, and the walk
  // goes on with the next key.
  std::function<void(const YAML::Node&, const std::string& path, std::vector<DecodeError>&)> decode;
};

// The reader passes bytes through as they are in the file; paths, addresses and names that are
// not UTF-8 would reach logs, JSON replies and other machines' configurations.
bool CheckUTF8(const YAML::Node& n, const std::string& path, std::vector<DecodeError>& errs) {
  if (platform::text::ValidUTF8(n.Scalar())) return true;
  errs.push_back({n.Mark(), Fmt("{} is not valid UTF-8", path)});
  return false;
}

// Takes plain and quoted scalars alike, so a bucket written as 2024 without quotes is still the
// string "2024".
Field String(std::string key, std::string& into) {
  return {key, [&into](const YAML::Node& n, const std::string& path, auto& errs) {
            if (!n.IsScalar()) {
              errs.push_back({n.Mark(), Fmt("{} must be a string", path)});
              return;
            }
            if (CheckUTF8(n, path, errs)) into = n.Scalar();
          }};
}

Field Int(std::string key, int64_t& into) {
  return {key, [&into](const YAML::Node& n, const std::string& path, auto& errs) {
            // Parsed into a local first: a value that is refused leaves the default in place.
            // Ranges are not checked here but in Validate.
            int64_t v = 0;
            if (!n.IsScalar() || !Plain(n) || !ParseDecimal(n.Scalar(), v)) {
              errs.push_back({n.Mark(), Fmt("{} must be a decimal integer, not {}", path,
                                            Quote(n.IsScalar() ? n.Scalar() : ""))});
              return;
            }
            into = v;
          }};
}

Field Bool(std::string key, bool& into) {
  return {key, [&into](const YAML::Node& n, const std::string& path, auto& errs) {
            // Only these two lower-case spellings count. "yes", "True" and a quoted "true" are
            // refused rather than read as something.
            if (n.IsScalar() && Plain(n) && (n.Scalar() == "true" || n.Scalar() == "false")) {
              into = n.Scalar() == "true";
              return;
            }
            errs.push_back({n.Mark(), Fmt("{} must be true or false, not {}", path,
                                          Quote(n.IsScalar() ? n.Scalar() : ""))});
          }};
}

Field List(std::string key, std::vector<std::string>& into) {
  return {key, [&into](const YAML::Node& n, const std::string& path, auto& errs) {
            if (!n.IsSequence()) {
              errs.push_back({n.Mark(), Fmt("{} must be a list of strings", path)});
              return;
            }
            // Collected aside, so that a bad item in the middle leaves the default list whole
            // instead of half replaced. An empty list in the file is valid and clears the default.
            std::vector<std::string> items;
            for (const YAML::Node& item : n) {
              if (!item.IsScalar()) {
                errs.push_back({item.Mark(), Fmt("{} must be a list of strings", path)});
                return;
              }
              if (!CheckUTF8(item, path, errs)) return;
              items.push_back(item.Scalar());
            }
            into = std::move(items);  // a list in the file replaces the default list
          }};
}

// Declared ahead because the two call each other: a section decodes its value with DecodeMap,
// which reaches nested sections through their decode functions.
void DecodeMap(const YAML::Node& node, const std::string& prefix, const std::vector<Field>& fields,
               std::vector<DecodeError>& errs);

Field Section(std::string key, std::vector<Field> fields) {
  return {key,
          [fields = std::move(fields)](const YAML::Node& n, const std::string& path, auto& errs) {
            // The dot makes the path a prefix for the keys inside: "backups" becomes "backups.",
            // then "backups.s3", then "backups.s3.keep" in messages.
            DecodeMap(n, path + ".", fields, errs);
          }};
}

void DecodeMap(const YAML::Node& node, const std::string& prefix, const std::vector<Field>& fields,
               std::vector<DecodeError>& errs) {
  // The prefix ends in a dot, which is cut off to name the section itself; the root has an empty
  // prefix and gets a phrase instead.
  std::string where = prefix.empty() ? "the configuration" : prefix.substr(0, prefix.size() - 1);
  if (!node.IsMap()) {
    errs.push_back({node.Mark(), Fmt("{} must be a mapping of keys", where)});
    return;
  }
  std::set<std::string> seen;
  for (const auto& kv : node) {
    const YAML::Node& k = kv.first;
    if (!k.IsScalar()) {
      errs.push_back({k.Mark(), Fmt("a key of {} is not a name", where)});
      continue;
    }
    const std::string& name = k.Scalar();
    std::string path = prefix + name;
    // The first occurrence is the one that is decoded; a repeated key is reported and its value
    // ignored. This comes before the lookup, so an unknown key given twice is reported once as
    // unknown and once as repeated.
    if (!seen.insert(name).second) {
      errs.push_back({k.Mark(), Fmt("key {} is given twice", Quote(path))});
      continue;
    }
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.key == name) field = &f;
    }
    if (field == nullptr) {
      errs.push_back({k.Mark(), Fmt("unknown key {}", Quote(path))});
      continue;
    }
    // An empty value has its place where the next token starts, often lines below: name the key.
    if (kv.second.IsNull()) {
      errs.push_back({k.Mark(), Fmt("{} has no value", path)});
      continue;
    }
    field->decode(kv.second, path, errs);
  }
}

// The one table of accepted keys. A key missing here is reported as unknown, so a new option needs
// a line in this table as well as its member. The strings are the names operators write and may
// differ from the members, as table_write_mb_s does from table_write_mb_per_sec.
std::vector<Field> Schema(Config& c) {
  return {
      String("listen", c.listen),
      String("wire_listen", c.wire_listen),
      String("data_dir", c.data_dir),
      Int("cache_size_mb", c.cache_size_mb),
      Int("table_write_mb_s", c.table_write_mb_per_sec),
      Int("table_write_min_mb_s", c.table_write_min_mb_per_sec),
      Int("lease_ttl_ms", c.lease_ttl_millis),
      Int("change_retention_hours", c.change_retention_hours),
      Section("history", {Int("granularity_seconds", c.history.granularity_seconds),
                          Int("retention_days", c.history.retention_days),
                          Int("downsampled_retention_days", c.history.downsampled_retention_days)}),
      Section("backups",
              {String("dir", c.backups.dir), Int("interval_hours", c.backups.interval_hours),
               Int("keep", c.backups.keep),
               String("encryption_key_file", c.backups.encryption_key_file),
               Section("s3", {String("endpoint", c.backups.s3.endpoint),
                              String("bucket", c.backups.s3.bucket),
                              String("prefix", c.backups.s3.prefix),
                              String("region", c.backups.s3.region),
                              String("access_key_id", c.backups.s3.access_key_id),
                              String("secret_access_key_file", c.backups.s3.secret_access_key_file),
                              Int("keep", c.backups.s3.keep),
                              Bool("insecure_http", c.backups.s3.insecure_http)})}),
      Section("metrics", {String("prometheus_listen", c.metrics.prometheus_listen)}),
      Section("debug", {String("pprof_listen", c.debug.pprof_listen),
                        Int("slow_write_ms", c.debug.slow_write_ms)}),
      Section("http", {String("listen", c.http.listen), List("cors_origins", c.http.cors_origins),
                       List("trusted_proxies", c.http.trusted_proxies),
                       Int("max_websockets", c.http.max_websockets)}),
      Section("tls", {String("cert_file", c.tls.cert_file), String("key_file", c.tls.key_file)}),
      Section("log", {String("level", c.log.level), String("format", c.log.format)}),
      Bool("insecure_allow_plaintext", c.insecure_allow_plaintext),
  };
}

// ---- Addresses ----------------------------------------------------------------------------

struct IP {
  // With v4 set, the address is in the first four bytes and the rest are zero; otherwise all
  // sixteen are in use, in network order.
  bool v4 = false;
  uint8_t b[16] = {};
};

bool ParseIP(std::string_view s, IP& ip) {
  // inet_pton needs a terminated string, which a view does not promise. A colon decides the
  // family, as no IPv4 address contains one.
  std::string text(s);
  if (text.find(':') == std::string::npos) {
    ip.v4 = true;
    return inet_pton(AF_INET, text.c_str(), ip.b) == 1;
  }
  if (text.find('%') != std::string::npos) return false;  // zones name no network here
  if (inet_pton(AF_INET6, text.c_str(), ip.b) != 1) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b, kMapped, 12) == 0) {  // an IPv4 address written as IPv6
    std::memmove(ip.b, ip.b + 12, 4);
    std::memset(ip.b + 4, 0, 12);
    ip.v4 = true;
  }
  return true;
}

bool IsLoopbackIP(const IP& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, kOne, 16) == 0;
}

bool IsPrivateIP(const IP& ip) {
  if (ip.v4) {
    // The mask keeps the upper four bits of the second byte, which covers 172.16 to 172.31: 31 &
    // 0xf0 is 16, while 32 & 0xf0 is 32.
    return ip.b[0] == 10 || (ip.b[0] == 172 && (ip.b[1] & 0xf0) == 16) ||
           (ip.b[0] == 192 && ip.b[1] == 168);
  }
  // The mask ignores the lowest bit, so first bytes fc and fd both match.
  return (ip.b[0] & 0xfe) == 0xfc;  // unique local addresses
}

bool ParseCIDROrIP(std::string_view s, IP& ip) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return ParseIP(s, ip);
  if (!ParseIP(s.substr(0, slash), ip)) return false;
  // The prefix length counts bits of the address as written.
  bool written_v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  std::string_view bits = s.substr(slash + 1);
  // At most three digits keeps n at 999 or below, so the sum cannot overflow.
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  for (char ch : bits) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  // "/0" is a valid length, "/08" is not.
  if (bits.size() > 1 && bits[0] == '0') return false;
  return n <= (written_v4 ? 32 : 128);
}

bool ValidSchemeChar(char ch, bool first) {
  // The cast matters here and below: passing a negative char to the character functions is
  // undefined, and bytes above 0x7f are negative where char is signed.
  if (std::isalpha(static_cast<unsigned char>(ch))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.');
}

// An origin: http or https, a host, nothing after it but an optional fragment.
bool ValidOrigin(std::string_view s) {
  if (s == "*") return true;
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < sep; i++) {
    if (!ValidSchemeChar(s[i], i == 0)) return false;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = s.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] != '#') return false;  // a path or a query
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty()) return false;
  for (char ch : host) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return false;
  }
  return true;
}

// 0 lets the system pick a free port. Only digits: a service name would be looked up at listen
// time and blamed on the host.
bool ValidPort(std::string_view port) {
  // Five digits at most keeps n below 100000, so it cannot overflow before the range check:
  // "65536" is refused by its value, "100000" by its length.
  if (port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  return n <= 65535;
}

std::string BadPort(std::string_view key, std::string_view address) {
  return Fmt("{} {}: the port must be a number from 1 to 65535, or 0 for any free port", key,
             Quote(address));
}

// The message for an address that would serve plain text beyond this machine. trust_hint adds the
// remark about private networks, which Validate asks for with the main listen address alone.
std::string Reachable(std::string_view key, std::string_view address, bool trust_hint) {
  std::string msg =
      Fmt("{} {} is reachable from the network but TLS is not configured; set tls.cert_file and "
          "tls.key_file, or set insecure_allow_plaintext: true",
          key, Quote(address));
  if (trust_hint) msg += " if this is a private network you trust";
  return msg;
}

}  // namespace

namespace detail {

// Splits "host:port", with IPv6 hosts in brackets: "[::1]:7422" gives "::1" and "7422". Host and
// port may come back empty, as in ":7422" or "localhost:", so callers check the port themselves.
// out is written only on success.
bool SplitHostPort(std::string_view address, HostPort& out) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return false;
    // Something must follow the bracket and it must be a colon; a bare "[::1]" has no port part
    // and fails.
    if (close + 1 >= address.size() || address[close + 1] != ':') return false;
    std::string_view host = address.substr(1, close - 1);
    std::string_view port = address.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return false;
    out = {std::string(host), std::string(port)};
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  // The split is at the last colon, so "::1:80" would leave "::1" as host, and nobody could tell
  // address from port. Such input has to use brackets.
  if (host.find_first_of("[]:") != std::string_view::npos) return false;  // an unbracketed IPv6
  std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  out = {std::string(host), std::string(port)};
  return true;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  IP ip;
  // Names are not resolved: any name but "localhost" counts as reachable from outside. So does an
  // empty host, because ParseIP fails on it.
  return ParseIP(host, ip) && IsLoopbackIP(ip);
}

// Returns the problem as text, or an empty string when the address is unset or allowed. Unlike the
// other listeners, these get no exception from TLS or insecure_allow_plaintext: a public address
// is refused either way.
std::string PrivateListen(std::string_view key, std::string_view address) {
  if (address.empty()) return "";
  HostPort hp;
  if (!SplitHostPort(address, hp) || hp.port.empty()) {
    return Fmt("{} {}: must be host:port", key, Quote(address));
  }
  if (!ValidPort(hp.port)) return BadPort(key, address);
  if (IsLoopback(hp.host)) return "";
  IP ip;
  if (ParseIP(hp.host, ip) && IsPrivateIP(ip)) return "";
  return Fmt("{} {}: only a loopback or private network address is allowed", key, Quote(address));
}

}  // namespace detail

using detail::HostPort;
using detail::IsLoopback;
using detail::SplitHostPort;

Result<Config> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return platform::Unexpected(errors::Wrap(errors::New(std::strerror(errno)), "open config"));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return platform::Unexpected(errors::Wrap(errors::New("read failed"), "open config"));
  }
  // From here on the path serves only to name the file in messages.
  return Parse(text.str(), path);
}

Result<Config> Parse(std::string_view text, const std::string& path) {
  // Decoding overwrites the defaults key by key, so a key absent from the file keeps its default.
  Config c = Default();
  std::vector<DecodeError> errs;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty file, or one with nothing but comments, is valid and means the defaults. The table
    // from Schema is a temporary that refers to c and is gone when this statement ends.
    if (root.IsDefined() && !root.IsNull()) DecodeMap(root, "", Schema(c), errs);
  } catch (const YAML::Exception& e) {
    // Takes the bare message, not what(), which already contains the position that Where adds
    // later.
    errs.push_back({e.mark, e.msg});
  }
  // Runs even after decoding problems, so that both sorts can be reported together. After a syntax
  // error nothing has been decoded and c still holds the defaults.
  Error invalid = Validate(c);
  if (errs.empty()) {
    if (invalid) return platform::Unexpected(invalid);
    return c;
  }
  // Every problem at once, so that an operator fixes the file in one pass: the file's own (in
  // file order), then the values that decoded but are not allowed. A key that failed to decode
  // kept its default, which adds no problem of its own.
  std::string msg = "parse config " + path + ":";
  // A single problem stays on the line of the heading; several get a line each.
  if (errs.size() == 1) {
    msg += " " + Where(errs[0].mark) + errs[0].what;
  } else {
    for (const DecodeError& e : errs) msg += "\n  - " + Where(e.mark) + e.what;
  }
  if (invalid) msg += "\n" + invalid.Message();
  return platform::Unexpected(errors::New(std::move(msg)));
}

namespace {

// base/rel without "." and ".." steps or a trailing slash, so that logs and messages name the
// directory the way an operator would write it.
std::string CleanJoin(const std::string& base, const std::string& rel) {
  // This works on the text alone: the directory need not exist and links are not followed.
  // "/etc/korvane" with "../data/" gives "/etc/data/", and the loop then removes the slash but
  // leaves a bare "/" alone.
  std::string out = (std::filesystem::path(base) / rel).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace

void ResolvePaths(Config& c, const std::string& base) {
  // The options that name local files or directories; a new one must be added here.
  // backups.s3.prefix stays out because it is part of an object key.
  for (std::string* p : {&c.data_dir, &c.tls.cert_file, &c.tls.key_file, &c.backups.dir,
                         &c.backups.encryption_key_file, &c.backups.s3.secret_access_key_file}) {
    // An empty path means not set and must stay empty. Joined with the base it would become the
    // base directory itself, and checks such as the one for a missing backups.dir would no longer
    // notice.
    if (!p->empty() && !std::filesystem::path(*p).is_absolute()) {
      *p = CleanJoin(base, *p);
    }
  }
}

std::string WireAddress(const Config& c) {
  // An explicit address wins, and "off" becomes the empty string, which callers read as no wire
  // listener.
  if (!c.wire_listen.empty()) return c.wire_listen == "off" ? "" : c.wire_listen;
  HostPort hp;
  // Without a usable listen address none can be derived. Validate reports the listen address
  // itself, so nothing is said twice.
  if (!SplitHostPort(c.listen, hp)) return "";
  // SplitHostPort removed the brackets of an IPv6 host; they have to return before a port is
  // added, so "[::1]:9000" yields "[::1]:7422".
  if (hp.host.find(':') != std::string::npos) return "[" + hp.host + "]:7422";
  return hp.host + ":7422";
}

// Collects the problems instead of stopping at the first and returns them as one error, or an
// empty Error when there are none. It looks at values alone: no file is opened and no address is
// bound.
Error Validate(const Config& c) {
  std::vector<std::string> p;
  bool tls = c.tls.Enabled();
  // Either TLS or the explicit consent permits listening beyond loopback; the listen, http and
  // wire checks below share this.
  bool plain_ok = tls || c.insecure_allow_plaintext;

  HostPort listen;
  // Kept for the reachability check further down, which needs a host that was really parsed.
  bool listen_ok = SplitHostPort(c.listen, listen);
  if (!listen_ok) {
    p.push_back(Fmt("listen {}: must be host:port", Quote(c.listen)));
  } else if (listen.port.empty()) {
    p.push_back(Fmt("listen {}: port is missing", Quote(c.listen)));
  } else if (!ValidPort(listen.port)) {
    p.push_back(BadPort("listen", c.listen));
  }
  auto blank = [](std::string_view s) {
    // True for an empty string too, so a data_dir of mere spaces is refused like a missing one.
    return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
  };
  if (blank(c.data_dir)) p.push_back("data_dir must not be empty");
  if (c.cache_size_mb < 8 || c.cache_size_mb > 1048576) {
    p.push_back(Fmt("cache_size_mb {}: must be between 8 and 1048576", c.cache_size_mb));
  }
  if (c.table_write_mb_per_sec < 0) {
    p.push_back(Fmt("table_write_mb_s {}: must not be negative", c.table_write_mb_per_sec));
  }
  if (c.table_write_min_mb_per_sec < 0) {
    p.push_back(Fmt("table_write_min_mb_s {}: must not be negative", c.table_write_min_mb_per_sec));
  }
  if (c.lease_ttl_millis < 2000 || c.lease_ttl_millis > 120000) {
    p.push_back(Fmt("lease_ttl_ms {}: must be between 2000 and 120000", c.lease_ttl_millis));
  }
  if (c.change_retention_hours < 1 || c.change_retention_hours > 8784) {
    p.push_back(
        Fmt("change_retention_hours {}: must be between 1 and 8784", c.change_retention_hours));
  }

  if (!c.http.listen.empty()) {
    HostPort hp;
    if (!SplitHostPort(c.http.listen, hp) || hp.port.empty()) {
      p.push_back(Fmt("http.listen {}: must be host:port, or empty to disable the HTTP API",
                      Quote(c.http.listen)));
    } else if (!ValidPort(hp.port)) {
      p.push_back(BadPort("http.listen", c.http.listen));
    } else if (!IsLoopback(hp.host) && !plain_ok) {
      p.push_back(Reachable("http.listen", c.http.listen, false));
    }
  }
  for (const std::string& origin : c.http.cors_origins) {
    if (!ValidOrigin(origin)) {
      p.push_back(
          Fmt("http.cors_origins {}: must be like \"https://play.example.com\" (no path), or \"*\"",
              Quote(origin)));
    }
  }
  for (const std::string& proxy : c.http.trusted_proxies) {
    // Only the verdict matters here; the parsed address is dropped.
    IP ip;
    if (!ParseCIDROrIP(proxy, ip)) {
      p.push_back(
          Fmt("http.trusted_proxies {}: must be an IP address or CIDR range", Quote(proxy)));
    }
  }
  if (c.http.max_websockets < 0 || c.http.max_websockets > 1000000) {
    p.push_back(
        Fmt("http.max_websockets {}: must be between 0 and 1000000", c.http.max_websockets));
  }

  if (std::string wire = WireAddress(c); !wire.empty()) {
    HostPort hp;
    if (!SplitHostPort(wire, hp) || hp.port.empty()) {
      p.push_back(Fmt("wire_listen {}: must be host:port, or \"off\" to turn the wire protocol off",
                      Quote(wire)));
    } else if (!ValidPort(hp.port)) {
      p.push_back(BadPort("wire_listen", wire));
    } else if (!c.wire_listen.empty() && !IsLoopback(hp.host) && !plain_ok) {
      // Reported only for an explicit wire_listen. A derived address has the host of listen, whose
      // own check already reports it, and the operator would otherwise see the same mistake twice.
      p.push_back(Reachable("wire_listen", wire, false));
    }
  }

  const HistoryConfig& h = c.history;
  // The range comes first so that the remainder is never taken by zero. 90 is fine, since 3600 /
  // 90 is 40; 7 leaves a remainder of 2 and is refused.
  if (h.granularity_seconds < 1 || h.granularity_seconds > 3600 ||
      3600 % h.granularity_seconds != 0) {
    p.push_back(Fmt("history.granularity_seconds {}: must divide an hour (1 to 3600, e.g. 60)",
                    h.granularity_seconds));
  }
  if (h.retention_days < 1 || h.retention_days > 366) {
    p.push_back(Fmt("history.retention_days {}: must be between 1 and 366", h.retention_days));
  }
  // The lower bound moves with retention_days: with 30 there, 29 is refused and 30 is allowed.
  if (h.downsampled_retention_days < h.retention_days || h.downsampled_retention_days > 3660) {
    p.push_back(
        Fmt("history.downsampled_retention_days {}: must be between retention_days and 3660",
            h.downsampled_retention_days));
  }

  const BackupConfig& b = c.backups;
  if (b.keep < 1 || b.keep > 10000) {
    p.push_back(Fmt("backups.keep {}: must be between 1 and 10000", b.keep));
  }
  // The checks in this block apply only when S3 is enabled, so leftover values of an unused
  // section do not stop a start.
  if (b.s3.Enabled()) {
    if (b.dir.empty()) p.push_back("backups.s3 needs backups.dir: backups are made there first");
    if (b.encryption_key_file.empty()) {
      p.push_back(
          "backups.s3 needs backups.encryption_key_file: backups never leave this machine "
          "unencrypted");
    }
    if (b.s3.bucket.empty() || b.s3.access_key_id.empty()) {
      p.push_back("backups.s3 needs bucket and access_key_id");
    }
    // Only a plain host[:port] may go into the URLs built from it.
    bool plain = b.s3.endpoint.find_first_of("/\\@?#%") == std::string::npos;
    // Read as unsigned char, so that bytes above 0x7f do not turn negative and get caught as
    // control characters.
    for (unsigned char ch : b.s3.endpoint) {
      if (ch <= ' ' || ch == 0x7f) plain = false;
    }
    if (!plain) {
      p.push_back(
          Fmt("backups.s3.endpoint {}: give the host only, like \"s3.eu-central-1.example.com\"",
              Quote(b.s3.endpoint)));
    }
    if (b.s3.keep < 0 || b.s3.keep > 10000) {
      p.push_back(Fmt("backups.s3.keep {}: must be between 0 and 10000", b.s3.keep));
    }
    // Object stores take a key's "." and ".." segments literally, while URL handling removes
    // them: the objects would land elsewhere than the operator expects, or not at all.
    bool dots = false;
    // Walks the segments between slashes: "a/../b" gives "a", ".." and "b", and the second sets
    // dots. Names that merely begin with dots, such as "..a", are fine. Stepping past the slash
    // each time also ends the loop after the last segment.
    for (size_t at = 0; at <= b.s3.prefix.size() && !b.s3.prefix.empty();) {
      size_t slash = b.s3.prefix.find('/', at);
      if (slash == std::string::npos) slash = b.s3.prefix.size();
      std::string_view seg = std::string_view(b.s3.prefix).substr(at, slash - at);
      if (seg == "." || seg == "..") dots = true;
      at = slash + 1;
    }
    if (dots) {
      p.push_back(
          Fmt("backups.s3.prefix {}: must not have \".\" or \"..\" segments", Quote(b.s3.prefix)));
    }
  }

  if (std::string m =
          detail::PrivateListen("metrics.prometheus_listen", c.metrics.prometheus_listen);
      !m.empty()) {
    p.push_back(m);
  }
  if (std::string m = detail::PrivateListen("debug.pprof_listen", c.debug.pprof_listen);
      !m.empty()) {
    p.push_back(m);
  }
  // Comparing the two empty() results finds exactly the case where one is set and the other is
  // not.
  if (c.tls.cert_file.empty() != c.tls.key_file.empty()) {
    p.push_back("tls: cert_file and key_file must be set together");
  }
  // Separate from the port checks at the top, so an address with a bad port that is also reachable
  // gets both messages.
  if (listen_ok && !IsLoopback(listen.host) && !plain_ok) {
    p.push_back(Reachable("listen", c.listen, true));
  }
  const std::string& lv = c.log.level;
  if (lv != "debug" && lv != "info" && lv != "warn" && lv != "error") {
    p.push_back(Fmt("log.level {}: must be debug, info, warn or error", Quote(lv)));
  }
  if (c.log.format != "text" && c.log.format != "json") {
    p.push_back(Fmt("log.format {}: must be text or json", Quote(c.log.format)));
  }

  // The empty Error is what Parse tests as "no problem" before it returns the configuration.
  if (p.empty()) return Error();
  std::string msg = "invalid configuration:";
  for (const std::string& line : p) msg += "\n  - " + line;
  return errors::New(std::move(msg));
}

}  // namespace korvane::config
