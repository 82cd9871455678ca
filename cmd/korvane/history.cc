/*
 * Prints one record's change history as an aligned table. RunHistory parses the flags, dials, lets
 * MakeRecordRef find out from the server whether the key is a player UUID or a plain id, and then
 * asks for the entries. Each entry becomes a tab-separated row, with times from Format and changes
 * from Change, which renders values through ShowValue and their JSON form. The rows are aligned
 * together at the end, because column widths depend on the whole table. Bad flags end with 2
 * before dialling, later failures with 1.
 */
#include "cmd/korvane/history.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <ctime>
#include <map>

#include "cmd/korvane/interrupt.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "korvane/v1/data.grpc.pb.h"
#include "korvane/v1/history.grpc.pb.h"
#include "platform/text/columns.h"

namespace korvane::cmd {

namespace errors = platform::errors;
namespace json = boost::json;
using platform::Error;
using platform::Unexpected;

namespace {

constexpr size_t kShownBytes = 40;

// The shortest text that reads back as v, in exponent form below 1e-4 and from 1e21.
std::string ShortestDouble(double v) {
  // NaN is the one value that differs from itself. It and the infinities are handled here because
  // to_chars would spell them "nan" and "inf".
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  char buf[64];
  double a = v < 0 ? -v : v;
  // Zero is kept out of the exponent form, which would print it as "0e+00". The upper bound also
  // keeps the fixed form short enough for buf: 1e300 written out would need 301 digits.
  bool exp = a != 0 && (a < 1e-4 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Appends to out and calls itself for nested values. Strings are neither quoted nor escaped, so
// the list of 1 and "a b" reads "[1 a b]".
void Show(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::null:
      out += "<nil>";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      out += ShortestDouble(v.get_double());
      return;
    case json::kind::string:
      out += std::string_view(v.get_string());
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        Show(e, out);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      // Sorting makes the output independent of the order of the members in the object. The map
      // borrows keys and values from v, which outlives it.
      std::map<std::string_view, const json::value*> sorted;
      for (const auto& m : v.get_object()) sorted[m.key()] = &m.value();
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        Show(*e, out);
      }
      out += ']';
      return;
    }
  }
}

// A deletion hides its field changes, even when the entry carries some. A creation lists them
// after the word, as in "created, coins - -> 5", where "-" stands for the side that is absent.
std::string Change(const v1::HistoryEntry& e) {
  if (e.deleted()) return "deleted";
  std::string out;
  if (e.created()) out = "created";
  for (const v1::FieldChange& c : e.changes()) {
    if (!out.empty()) out += ", ";
    out += c.field() + " " + ShowValue(c.has_before() ? &c.before() : nullptr) + " -> " +
           ShowValue(c.has_after() ? &c.after() : nullptr);
  }
  return out;
}

std::string Format(int64_t ms, const char* layout) {
  // Division truncates towards zero, so a negative time with a remainder is moved down one second:
  // -1500 gives -1 - 1 = -2, while -1000 stays -1.
  time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  // When the text does not fit, strftime leaves the buffer's contents unspecified, so a layout
  // must stay well under 64 bytes.
  strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// Rounds as Format does, so two times are equal here exactly when they would print as the same
// second.
int64_t Second(int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// An unsigned 32-bit flag.
class Uint32Flag final : public platform::flags::Value {
 public:
  Uint32Flag(uint32_t* out) : out_(out) {}
  Error Set(std::string_view text) override {
    // Parsed in 64 bits so that 4294967296 is read and then refused by the range check. The end
    // pointer refuses "20x", and from_chars itself refuses "" and "-1". The target keeps its old
    // value on an error.
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > UINT32_MAX) {
      return errors::New("must be a whole number from 0 to 4294967295");
    }
    *out_ = static_cast<uint32_t>(v);
    return Error();
  }
  std::string String() const override { return std::to_string(*out_); }
  std::string TypeName() const override { return "uint"; }

 private:
  // Borrowed: Set writes through it, so the target must live until parsing is over.
  uint32_t* out_;
};

void HistoryUsage(std::ostream& err) {
  err << "usage:\n"
         "  korvane history -ns <namespace> -coll <collection> -key <player uuid or id> "
         "[-limit 20]\n"
         "\n"
         "Lists a record's changes, newest first: when, by which token, and each\n"
         "field's value before and after.\n";
}

}  // namespace

std::string UTCTime(int64_t ms) { return Format(ms, "%Y-%m-%d %H:%M:%S"); }

std::string ShowValue(const v1::Value* value) {
  // A null pointer means that there is no value; a value whose JSON form is null prints "<nil>"
  // instead.
  if (value == nullptr) return "-";
  std::string out;
  Show(jsonvalue::Encode(value), out);
  if (out.size() > kShownBytes) {
    // Leaves room for the dots, so a text of 41 bytes becomes 37 + 3 = 40.
    out.resize(kShownBytes - 3);
    out += "...";
  }
  return out;
}

Error StringsFlag::Set(std::string_view text) {
  out_->emplace_back(text);
  return Error();
}

std::string StringsFlag::String() const {
  std::string out;
  for (const std::string& s : *out_) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

platform::Result<v1::RecordRef> MakeRecordRef(const Conn& conn, const std::string& ns,
                                              const std::string& coll, const std::string& key) {
  auto stub = v1::DataService::NewStub(conn.channel());
  // A gRPC client context serves a single call, so RunHistory makes a fresh one for the listing.
  auto ctx = conn.Context(kLookupCallLimit);
  v1::ListCollectionsRequest req;
  req.set_namespace_(ns);
  v1::ListCollectionsResponse resp;
  grpc::Status st = stub->ListCollections(ctx.get(), req, &resp);
  if (!st.ok()) return Unexpected(errors::New(conn.CallError(st)));
  const v1::Collection* found = nullptr;
  for (const v1::Collection& c : resp.collections()) {
    // Points into resp, so found is valid only while resp lives.
    if (c.namespace_() == ns && c.name() == coll) found = &c;
  }
  if (found == nullptr) {
    return Unexpected(errors::Newf("collection %s.%s does not exist", ns.c_str(), coll.c_str()));
  }
  v1::RecordRef ref;
  ref.set_namespace_(ns);
  ref.set_collection(coll);
  // Any kind other than player takes the key unchanged as an id.
  if (found->kind() == v1::COLLECTION_KIND_PLAYER) {
    platform::Result<std::string> uuid = jsonvalue::ParseUUID(key);
    if (!uuid) {
      return Unexpected(errors::Newf("%s.%s is a player collection: -key must be a player UUID",
                                     ns.c_str(), coll.c_str()));
    }
    ref.set_player(*uuid);
  } else {
    ref.set_id(key);
  }
  return ref;
}

int RunHistory(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  platform::flags::FlagSet set("korvane history", [&](std::string_view s) { err << s; });
  ConnFlags conn_flags = AddConnFlags(set);
  std::string* ns = set.String("ns", "", "namespace");
  std::string* coll = set.String("coll", "", "collection");
  std::string* key = set.String("key", "", "player UUID or record id");
  uint32_t limit = 20;
  set.Var("limit", std::make_unique<Uint32Flag>(&limit), "entries to show");
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  if (ns->empty() || coll->empty() || key->empty()) {
    HistoryUsage(err);
    return 2;
  }
  std::optional<Conn> conn = Dial(conn_flags, err);
  if (!conn) return 1;
  platform::Result<v1::RecordRef> ref = MakeRecordRef(*conn, *ns, *coll, *key);
  if (!ref) {
    // Asked first, so that after an interrupt the tool reports that instead of the look-up's
    // error.
    if (Interrupted()) return InterruptedExit(err);
    err << "korvane: " << ref.error().Message() << "\n";
    return 1;
  }
  auto stub = v1::HistoryService::NewStub(conn->channel());
  v1::ListHistoryRequest req;
  *req.mutable_ref() = *ref;
  req.set_limit(limit);
  v1::ListHistoryResponse resp;
  {
    auto ctx = conn->Context(kLookupCallLimit);
    grpc::Status st = stub->ListHistory(ctx.get(), req, &resp);
    if (!st.ok()) return Fail(err, *conn, st);
  }
  // The heading and the closing line still follow when there are no entries.
  if (resp.entries().empty()) out << "No history.\n";
  std::string table = "TIME (UTC)\tBY\tWRITES\tCHANGE\n";
  for (const v1::HistoryEntry& e : resp.entries()) {
    std::string when = UTCTime(e.first_time());
    // Compared in whole seconds: times 999 ms apart within one second print as a single time, not
    // as a range.
    if (Second(e.last_time()) != Second(e.first_time())) {
      when += " to " + Format(e.last_time(), "%H:%M:%S");
    }
    table += when + "\t" + e.actor() + "\t" + std::to_string(e.writes()) + "\t" + Change(e) + "\n";
  }
  out << platform::text::AlignColumns(table);
  out << "History is kept from " << UTCTime(resp.available_since()) << " (UTC).\n";
  return 0;
}

}  // namespace korvane::cmd
