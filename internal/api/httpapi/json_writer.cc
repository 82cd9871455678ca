/*
 * Builds JSON text by appending to one string, with no tree in between. Every value and key first
 * passes through one separator step, which decides about the comma from a stack holding one flag
 * per open container. Calls must therefore nest properly and each key must be followed by one
 * value, since nothing here checks it.
 */
#include "internal/api/httpapi/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/text/text.h"

namespace korvane::httpapi {

namespace bj = boost::json;

void AppendJsonString(std::string& out, std::string_view s) {
  platform::text::AppendJSONString(out, s, /*html_safe=*/true);
}

bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  // Zero is left out of the exponent form, otherwise it would print as 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, r.ptr - buf);
  if (exp) {
    // A single-digit exponent without its leading zero: 1e-7, not 1e-07.
    size_t n = t.size();
    // For "1e-07" n is 5: the first three characters "1e-" are kept and the last digit is added,
    // giving "1e-7". Positive exponents start at 21 and so have no leading zero.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out.push_back(t[n - 1]);
      return true;
    }
  }
  out.append(t);
  return true;
}

// In {"a":1,"b":2} the key "b" finds the flag set and writes the comma; the 2 only clears
// after_key_, as its key has already done the separating.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Must run before the push, because the comma belongs to the enclosing container.
  Separate();
  out_.push_back('{');
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  filled_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  filled_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  Separate();
  AppendJsonString(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  Separate();
  if (!AppendJsonDouble(out_, v)) {
    // The null keeps the text well formed, but ok_ never returns to true, so callers have to check
    // ok() before using it.
    ok_ = false;
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

// The text is not checked and has to be exactly one complete value, or the commas around it will
// be wrong.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::Value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return Null();
    case bj::kind::bool_:
      return Bool(v.get_bool());
    case bj::kind::int64:
      return Int(v.get_int64());
    case bj::kind::uint64:
      return Uint(v.get_uint64());
    case bj::kind::double_:
      return Double(v.get_double());
    case bj::kind::string:
      return String(std::string_view(v.get_string()));
    case bj::kind::array:
      BeginArray();
      for (const bj::value& e : v.get_array()) Value(e);
      return EndArray();
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      // Sorts pointers to the members, leaving the tree untouched; string_view compares bytes as
      // unsigned, so non-ASCII keys come after ASCII ones.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      BeginObject();
      for (const auto* kv : members) {
        Key(std::string_view(kv->key()));
        Value(kv->value());
      }
      return EndObject();
    }
  }
  return *this;
}

}  // namespace korvane::httpapi
