/*
 * Takes records back to an earlier time through a streaming server call, or previews that when
 * -apply is absent. RunRollback turns the -to text into a timestamp with ParseWhen, picks the
 * scope from the other flags, then prints each record with DescribeRollback as progress messages
 * arrive and ends with the totals. ParseWhen rests on the small parsers above it, which report bad
 * input as nullopt or false so that it can try the next form. A When holds the instant in
 * milliseconds and, if the text named a numeric zone or UTC, that offset, which FormatWhen uses to
 * echo the time.
 */
#include "cmd/korvane/rollback.h"

#include <charconv>
#include <ctime>

#include "cmd/korvane/conn.h"
#include "cmd/korvane/history.h"
#include "cmd/korvane/interrupt.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "korvane/v1/history.grpc.pb.h"
#include "platform/text/text.h"

namespace korvane::cmd {

namespace errors = platform::errors;
using platform::Unexpected;

namespace {

constexpr std::chrono::hours kRollbackCallLimit{24};
constexpr size_t kShownRecords = 50;
constexpr int64_t kMsPerDay = 86'400'000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of s from i on, as a number; false when there are none or it overflows.
bool Digits(std::string_view s, size_t& i, uint64_t& v, size_t& n) {
  v = 0;
  n = 0;
  for (; i < s.size() && IsDigit(s[i]); i++, n++) {
    // At or below this bound, v * 10 + 9 still fits in 64 bits, so the next line cannot wrap
    // whatever the digit is.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  // No digits at all also ends here, with n at 0, so callers that need a digit must test the count
  // as well.
  return true;
}

// int.frac (frac of frac_len digits) times unit, in unit's own scale; nullopt past int64.
std::optional<int64_t> Scale(uint64_t whole, uint64_t frac, size_t frac_len, int64_t unit) {
  // 128 bits are needed because whole can be near 2^64 and unit up to 3.6e12. Callers keep
  // frac_len to at most 18, so scale and frac * unit fit too. For 1.5 hours: 1 * 3.6e12 plus 5 *
  // 3.6e12 / 10 gives 5.4e12 ns.
  unsigned __int128 v = static_cast<unsigned __int128>(whole) * static_cast<uint64_t>(unit);
  unsigned __int128 scale = 1;
  for (size_t i = 0; i < frac_len; i++) scale *= 10;
  v += static_cast<unsigned __int128>(frac) * static_cast<uint64_t>(unit) / scale;
  if (v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// A duration of one or more numbers, each with an optional fraction and a unit; in
// nanoseconds. nullopt when the text is not one, or its sign is negative, or it overflows.
std::optional<int64_t> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number accepted without a unit.
  if (s == "0") return int64_t{0};
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, int64_t> kUnits[] = {
      {"ns", 1},           {"us", 1000},         {"\xc2\xb5s", 1000},  // µs (micro sign)
      {"\xce\xbcs", 1000},                                             // μs (Greek mu)
      {"ms", 1'000'000},   {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  int64_t total = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint64_t whole = 0, frac = 0;
    size_t whole_len = 0, frac_len = 0;
    if (!Digits(s, i, whole, whole_len)) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      i++;
      // Digits past what a nanosecond resolves only make the number longer.
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) i++;
      // Keeping 18 digits means frac stays below 10^18 and cannot overflow, while i has already
      // moved past the whole run, so the unit is still found after a longer fraction.
      std::string_view f = s.substr(start, std::min<size_t>(i - start, 18));
      frac_len = f.size();
      for (char c : f) frac = frac * 10 + static_cast<uint64_t>(c - '0');
      if (i - start == 0 && whole_len == 0) return std::nullopt;
    }
    // Catches a unit with no number before it, such as "h". Either side of the point may be empty,
    // so ".5h" and "1.h" both pass.
    if (whole_len == 0 && frac_len == 0) return std::nullopt;
    // The unit runs up to the next digit or point, which is how "1h30m" splits into "h" and "m".
    // The whole run must equal a table entry, so a space or a sign in the middle makes the text
    // invalid.
    size_t u = i;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) i++;
    std::string_view unit = s.substr(u, i - u);
    int64_t scale = 0;
    for (const auto& [name, n] : kUnits) {
      if (unit == name) scale = n;
    }
    if (scale == 0) return std::nullopt;
    std::optional<int64_t> v = Scale(whole, frac, frac_len, scale);
    // Comparing with the room left, not with the sum, avoids signed overflow in the addition
    // below.
    if (!v || *v > INT64_MAX - total) return std::nullopt;
    total += *v;
  }
  // A leading minus gives a negative total here; ParseWhen is what refuses it, by taking only
  // results above zero.
  return neg ? -total : total;
}

// A number of days, "3" or "1.5", in milliseconds; nullopt for anything else.
std::optional<int64_t> ParseDays(std::string_view s) {
  size_t i = 0;
  uint64_t whole = 0, frac = 0;
  size_t whole_len = 0, frac_len = 0;
  if (!Digits(s, i, whole, whole_len) || whole_len == 0) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != '.') return std::nullopt;
    i++;
    // Unlike ParseDuration, more than 18 fraction digits are refused, not cut off. The i !=
    // s.size() test rejects anything after the number. "1.5" gives 86,400,000 + 43,200,000 =
    // 129,600,000 ms.
    if (!Digits(s, i, frac, frac_len) || frac_len == 0 || frac_len > 18 || i != s.size()) {
      return std::nullopt;
    }
  }
  return Scale(whole, frac, frac_len, kMsPerDay);
}

// The fixed digits of s at [i, i+n); false unless all are digits.
bool Fixed(std::string_view s, size_t i, size_t n, int& out) {
  // Also protects callers from reading past the end: a field that does not fit is a mismatch, not
  // an error.
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = i; k < i + n; k++) {
    if (!IsDigit(s[k])) return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

// Division truncates toward zero, which would round times before 1970 up. For -1500 ms, -1500 /
// 1000 is -1 and the remainder is negative, so the result is -2.
int64_t FloorSeconds(int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// The broken-down time, or nullopt for a date or time that does not exist.
std::optional<struct tm> Civil(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm rewrites its argument into a normalized date, so it works on a copy and the day is
  // compared with the one asked for. The caller gets the untouched fields.
  struct tm check = tm;
  if (timegm(&check) == static_cast<time_t>(-1) || check.tm_mday != day) {
    return std::nullopt;  // 2026-02-30 would have become March
  }
  return tm;
}

// The local time of year-month-day hour:minute:second; is_dst as mktime takes it (-1: as the
// zone's rules say, 0 or 1: the zone's standard or summer offset, as its abbreviation named).
std::optional<int64_t> LocalMs(int year, int month, int day, int hour, int minute, int second = 0,
                               int is_dst = -1) {
  std::optional<struct tm> tm = Civil(year, month, day, hour, minute, second);
  if (!tm) return std::nullopt;
  // mktime reads this field as a hint for which offset to apply. It decides between the two
  // instants when an hour occurs twice as the clocks go back.
  tm->tm_isdst = is_dst;
  time_t t = mktime(&*tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

// The zone after a printed time: "UTC", "+0200" or "-05:00" as an offset east of UTC in
// seconds; the local zone's abbreviations as is_dst 0 or 1 (offset nullopt).
struct Zone {
  // When set, this alone fixes the instant and is_dst is not used. When empty, the time is local,
  // and the default -1 leaves summer time to the zone's rules.
  std::optional<int> offset_s;
  int is_dst = -1;
};
std::optional<Zone> ParseZone(std::string_view z) {
  if (z == "UTC") return Zone{0};
  int h = 0, m = 0;
  // The minutes are read from the end, so one test serves both "+0200" and "+02:00". The first
  // gives 2 * 3600 = 7200, and "-05:00" gives -18000.
  if ((z.size() == 5 || z.size() == 6) && (z[0] == '+' || z[0] == '-') && Fixed(z, 1, 2, h) &&
      Fixed(z, z.size() - 2, 2, m) && (z.size() == 5 || z[3] == ':') && h <= 23 && m <= 59) {
    int off = h * 3600 + m * 60;
    return Zone{z[0] == '-' ? -off : off};
  }
  // Fills tzname from the TZ setting; the loop below must not read the names before this.
  tzset();
  for (int dst = 0; dst < 2; dst++) {
    if (tzname[dst] != nullptr && z == tzname[dst]) return Zone{std::nullopt, dst};
  }
  return std::nullopt;
}

struct tm LocalTm(int64_t ms) {
  time_t secs = static_cast<time_t>(FloorSeconds(ms));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

std::string Strftime(const struct tm& tm, const char* layout) {
  char buf[96];
  strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// The zone of an RFC 3339 text: its offset east of UTC in seconds.
std::optional<int> ZoneOffset(std::string_view s) {
  // Looks only at the end of the text and checks neither the rest nor the range of the hours and
  // minutes. ParseWhen still has to pass the whole text to ParseRFC3339 before it uses this
  // offset.
  if (s.empty()) return std::nullopt;
  if (s.back() == 'Z' || s.back() == 'z') return 0;
  if (s.size() < 6) return std::nullopt;
  std::string_view z = s.substr(s.size() - 6);
  int h = 0, m = 0;
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':' || !Fixed(z, 1, 2, h) || !Fixed(z, 4, 2, m)) {
    return std::nullopt;
  }
  int off = h * 3600 + m * 60;
  return z[0] == '-' ? -off : off;
}

void RollbackUsage(std::ostream& err) {
  err << "usage:\n"
         "  korvane rollback -to <time> -player <uuid> [-ns <namespace>]       one player, every "
         "collection\n"
         "  korvane rollback -to <time> -ns <ns> -coll <collection> -key <key>  one record\n"
         "  korvane rollback -to <time> -ns <ns> -coll <collection>             every record "
         "changed since\n"
         "options:\n"
         "  -field <name>   only this field (repeatable)\n"
         "  -token <id>     only what this token changed since (see: korvane token list)\n"
         "  -apply          make the changes; without it, only shows what would change\n"
         "\n"
         "<time> is 14:00 (today, local time), \"2026-10-24 14:00\", 2026-10-24T14:00:00Z,\n"
         "or how long ago: 30m, 2h, 3d. A time as the tools print it is read too, with\n"
         "seconds and its zone: \"2026-10-24 14:00:05 UTC\" (history prints UTC times).\n"
         "\n"
         "A rollback is an ordinary change: it shows in the history and can itself be\n"
         "rolled back. Players who are online are rolled back live by their server.\n";
}

std::string RefKey(const v1::RecordRef& ref) {
  return ref.has_player() ? jsonvalue::FormatUUID(ref.player()) : ref.id();
}

}  // namespace

// Tries the forms in a fixed order and returns the first that reads as a valid time. A text that
// has the shape of a form but fails it, such as hour 25, falls through to the later ones and ends
// in the general error. The exception is a clock time later than now_ms, which gets its own
// message.
platform::Result<When> ParseWhen(std::string_view text, int64_t now_ms) {
  // 1. RFC 3339 with its zone.
  if (std::optional<int> off = ZoneOffset(text); off && text.find('T') != std::string_view::npos) {
    if (platform::Result<int64_t> t = platform::text::ParseRFC3339(text); t) {
      return When{*t, off};
    }
  }
  // 2. "2026-10-24 14:00" in the local zone, also with seconds and a zone after it as the tools
  // print times: "2026-10-24 14:00:05", "2026-10-24 12:00:05 UTC", "... +0200", "... CEST".
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (text.size() >= 16 && Fixed(text, 0, 4, y) && text[4] == '-' && Fixed(text, 5, 2, mo) &&
      text[7] == '-' && Fixed(text, 8, 2, d) && text[10] == ' ' && Fixed(text, 11, 2, h) &&
      text[13] == ':' && Fixed(text, 14, 2, mi)) {
    size_t end = 16;
    if (text.size() >= 19 && text[16] == ':' && Fixed(text, 17, 2, sec)) end = 19;
    // An empty Zone means local time by the zone's rules, which is right when nothing follows the
    // time. Trailing text must be a space and a known zone; otherwise zone becomes nullopt and
    // both branches below are skipped.
    std::optional<Zone> zone = Zone{};
    if (end < text.size()) {
      zone = text[end] == ' ' ? ParseZone(text.substr(end + 1)) : std::nullopt;
    }
    if (zone && zone->offset_s) {
      if (std::optional<struct tm> tm = Civil(y, mo, d, h, mi, sec); tm) {
        // timegm reads the fields as if they were UTC, so the offset is taken off to get the real
        // instant: 14:00 at +0200 becomes 12:00 UTC.
        return When{(static_cast<int64_t>(timegm(&*tm)) - *zone->offset_s) * 1000, zone->offset_s};
      }
    } else if (zone) {
      if (std::optional<int64_t> t = LocalMs(y, mo, d, h, mi, sec, zone->is_dst); t) {
        return When{*t, std::nullopt};
      }
    }
  }
  // 3. "14:30", today.
  h = 0;
  mi = 0;
  size_t colon = text.find(':');
  // The length test demands exactly two minute digits and nothing after them, so "9:05" and
  // "14:30" match but "14:30:10" does not.
  if ((colon == 1 || colon == 2) && text.size() == colon + 3 && Fixed(text, 0, colon, h) &&
      Fixed(text, colon + 1, 2, mi)) {
    struct tm today = LocalTm(now_ms);
    if (std::optional<int64_t> t =
            LocalMs(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, h, mi);
        t) {
      if (*t > now_ms) {
        struct tm yesterday = today;
        // On the first of a month this makes day 0, which mktime below turns into the last day of
        // the month before. The summer time flag is reset because yesterday may lie on the other
        // side of a clock change.
        yesterday.tm_mday--;
        yesterday.tm_isdst = -1;
        mktime(&yesterday);
        std::string t_text(text);
        return Unexpected(
            errors::Newf("%s today is in the future; give the date too, like \"%s %s\"",
                         t_text.c_str(), Strftime(yesterday, "%Y-%m-%d").c_str(), t_text.c_str()));
      }
      return When{*t, std::nullopt};
    }
  }
  // 4. Days ago: one number of days, so that "12h1d" is refused instead of read as 312 hours.
  if (!text.empty() && text.back() == 'd') {
    std::optional<int64_t> ms = ParseDays(text.substr(0, text.size() - 1));
    // Zero days is refused. "3d" goes back 3 * 86,400,000 = 259,200,000 ms, a fixed length that
    // takes no account of clock changes.
    if (ms && *ms > 0) return When{now_ms - *ms, std::nullopt};
  } else if (std::optional<int64_t> ns = ParseDuration(text); ns && *ns > 0) {
    // 5. A positive duration ago.
    return When{now_ms - *ns / 1'000'000, std::nullopt};
  }
  return Unexpected(errors::Newf(
      "cannot read the time %s: use 14:00, \"2026-10-24 14:00\", 2026-10-24T14:00:00Z or how "
      "long ago (30m, 2h, 3d)",
      platform::text::Quote(text).c_str()));
}

std::string FormatWhen(const When& w) {
  if (w.offset_s) {
    struct tm local = LocalTm(w.ms);
    // If the local zone has the same offset at that instant, the local form at the end is used,
    // with the zone's own name. Otherwise the time is shown in the offset the user typed.
    if (local.tm_gmtoff != *w.offset_s) {
      // Adding the offset first makes gmtime_r produce the wall clock of that zone. The sign is
      // printed separately from the absolute value, so 19800 becomes "+0530" and -18000 becomes
      // "-0500". ParseZone can read either back.
      time_t secs = static_cast<time_t>(FloorSeconds(w.ms) + *w.offset_s);
      struct tm tm {};
      gmtime_r(&secs, &tm);
      int off = *w.offset_s < 0 ? -*w.offset_s : *w.offset_s;
      char zone[16];
      if (*w.offset_s == 0) {
        snprintf(zone, sizeof zone, "UTC");
      } else {
        snprintf(zone, sizeof zone, "%c%02d%02d", *w.offset_s < 0 ? '-' : '+', off / 3600,
                 off / 60 % 60);
      }
      return Strftime(tm, "%Y-%m-%d %H:%M:%S ") + zone;
    }
  }
  return Strftime(LocalTm(w.ms), "%Y-%m-%d %H:%M:%S %Z");
}

// Builds one line: the record's name, the changes joined by commas, and the server's error if
// there is one. A removed record lists no fields, while a restored one may list them after the
// note. A side missing from a field change goes to ShowValue as a null pointer.
std::string DescribeRollback(const v1::RecordRollback& r) {
  std::string parts;
  auto add = [&](const std::string& part) {
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  if (r.removed()) {
    add("did not exist then: removed");
  } else {
    if (r.restored()) add("deleted since: restored");
    for (const v1::FieldChange& c : r.fields()) {
      add(c.field() + " " + ShowValue(c.has_before() ? &c.before() : nullptr) + " -> " +
          ShowValue(c.has_after() ? &c.after() : nullptr));
    }
  }
  std::string out =
      r.ref().namespace_() + "." + r.ref().collection() + " " + RefKey(r.ref()) + ": " + parts;
  if (!r.error().empty()) out += "  FAILED: " + r.error();
  return out;
}

int RunRollback(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  platform::flags::FlagSet set("korvane rollback", [&](std::string_view s) { err << s; });
  ConnFlags conn_flags = AddConnFlags(set);
  std::string* to = set.String("to", "", "the time to go back to");
  std::string* player = set.String("player", "", "player UUID");
  std::string* ns = set.String("ns", "", "namespace");
  std::string* coll = set.String("coll", "", "collection");
  std::string* key = set.String("key", "", "record key");
  std::string* token = set.String("token", "", "only this token's changes (token id)");
  bool* apply = set.Bool("apply", false, "make the changes");
  std::vector<std::string> fields;
  set.Var("field", std::make_unique<StringsFlag>(&fields), "only this field (repeatable)");
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  // A namespace alone is not accepted as a scope; a player or a collection must be named.
  if (to->empty() || (player->empty() && coll->empty())) {
    RollbackUsage(err);
    return 2;
  }
  auto now = std::chrono::system_clock::now();
  // The time is read before dialling, so a mistyped one costs no connection, and relative forms
  // count from this one reading of the clock.
  platform::Result<When> when = ParseWhen(
      *to, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  if (!when) {
    err << "korvane: " << when.error().Message() << "\n";
    return 2;
  }
  v1::RollbackRequest req;
  req.set_to_time(when->ms);
  for (const std::string& f : fields) req.add_fields(f);
  req.set_token_id(*token);
  req.set_apply(*apply);
  std::string player_bytes;
  if (!player->empty()) {
    platform::Result<std::string> p = jsonvalue::ParseUUID(*player);
    if (!p) {
      err << "korvane: -player must be a UUID\n";
      return 2;
    }
    player_bytes = std::move(*p);
    if (!coll->empty() && ns->empty()) {
      err << "korvane: -coll with -player needs -ns as well\n";
      return 2;
    }
  }
  std::optional<Conn> conn = Dial(conn_flags, err);
  if (!conn) return 1;
  // The order of these branches sets the scope, narrowest first for a player: one record, then all
  // of the player's collections, limited by -ns if given. Without a player, -key selects one
  // record and its absence the whole collection.
  if (!player_bytes.empty() && !coll->empty()) {
    // One collection of a player is that player's record there.
    v1::RecordRef* ref = req.mutable_record();
    ref->set_namespace_(*ns);
    ref->set_collection(*coll);
    ref->set_player(player_bytes);
  } else if (!player_bytes.empty()) {
    req.set_player(player_bytes);
    req.set_namespace_(*ns);
  } else if (!key->empty()) {
    // Building the reference takes the open connection, which is why this comes after Dial. An
    // interrupt meanwhile is reported as such and not as a lookup error.
    platform::Result<v1::RecordRef> ref = MakeRecordRef(*conn, *ns, *coll, *key);
    if (!ref) {
      if (Interrupted()) return InterruptedExit(err);
      err << "korvane: " << ref.error().Message() << "\n";
      return 1;
    }
    *req.mutable_record() = std::move(*ref);
  } else {
    req.set_namespace_(*ns);
    req.set_collection(*coll);
  }

  auto stub = v1::HistoryService::NewStub(conn->channel());
  auto ctx = conn->Context(kRollbackCallLimit);
  std::unique_ptr<grpc::ClientReader<v1::RollbackProgress>> reader = stub->Rollback(ctx.get(), req);
  // The first message shows that the server took the request; a refusal ends the stream first.
  v1::RollbackProgress msg, last;
  bool any = reader->Read(&msg);
  if (!any) {
    grpc::Status st = reader->Finish();
    if (!st.ok()) return Fail(err, *conn, st);
    // A stream that closes with OK but sent no message has no totals to report, so it counts as a
    // failure.
    err << "korvane: the server ended the rollback without a result\n";
    return 1;
  }
  out << "Rolling back to " << FormatWhen(*when) << " (" << UTCTime(when->ms) << " UTC).\n";
  size_t seen = 0;
  bool more_shown = false;
  // The first message has already been read above, so the body must run once before the next Read.
  // seen counts across messages, so the limit of 50 holds for the whole run.
  do {
    for (const v1::RecordRollback& r : msg.records()) {
      seen++;
      if (seen <= kShownRecords) {
        out << "  " << DescribeRollback(r) << "\n";
        continue;
      }
      if (!more_shown) {
        out << "  ... (more records not shown)\n";
        more_shown = true;
      }
      // Failed records are printed even past the limit, because the summary tells the user to look
      // above for them. Record 51 can print both the notice and its own failure.
      if (!r.error().empty()) out << "  " << DescribeRollback(r) << "\n";
    }
    // The summary below takes its totals from the final message alone, so each one replaces the
    // one before. msg is cleared because a moved-from message has unspecified contents.
    last = std::move(msg);
    msg.Clear();
  } while (reader->Read(&msg));
  // Read returning false does not tell a normal end from a broken stream; only this status does.
  // On an error the record lines are already printed, but no summary follows.
  grpc::Status st = reader->Finish();
  if (!st.ok()) return Fail(err, *conn, st);

  if (*apply) {
    out << "Changed " << last.records_changed();
  } else {
    out << "Would change " << last.records_to_change();
  }
  out << " of " << last.records_checked() << " records checked";
  if (last.records_failed() != 0) {
    out << "; " << last.records_failed() << " FAILED (see above, then run the same command again)";
  }
  out << ".\n";
  if (!last.undone_actors().empty()) {
    std::string names;
    for (const std::string& a : last.undone_actors()) {
      if (!names.empty()) names += ", ";
      names += a;
    }
    out << "Undoes changes made by: " << names << "\n";
  }
  if (!*apply && last.records_to_change() != 0) {
    out << "Nothing was changed. Add -apply to make these changes.\n";
  }
  // The call itself may succeed while single records fail, so scripts see 1 in that case too.
  return last.records_failed() == 0 ? 0 : 1;
}

}  // namespace korvane::cmd
