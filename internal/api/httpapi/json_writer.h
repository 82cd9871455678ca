// The JSON text of every answer of the HTTP API and the WebSocket protocol.
//
// Named objects are written member by member in the order their callers give; values that come
// as trees (the JSON form of field values, plain maps) are written with their object keys in
// byte order. Strings escape <, > and & as \u003c, \u003e and \u0026, and U+2028 and U+2029,
// so that an answer is safe inside HTML and JavaScript; invalid UTF-8 becomes U+FFFD. Integers
// are exact; a double is written in its shortest form, plain from 1e-6 up to 1e21 and with an
// exponent outside, and NaN or an infinity fails the encoding.
//
// Not thread-safe; one writer builds one text.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::httpapi {

class JsonWriter {
 public:
  JsonWriter() = default;
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member. REQUIRES: inside an object.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A whole tree, its object keys sorted.
  JsonWriter& Value(const boost::json::value& v);
  // Text that is already JSON, written as it stands.
  JsonWriter& Raw(std::string_view json);

  // False once a value could not be encoded (NaN, an infinity).
  bool ok() const { return ok_; }
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  // Per open container: whether a member or element was written already.
  std::vector<bool> filled_;
  bool after_key_ = false;
  bool ok_ = true;
};

// s as a JSON string, appended to out.
void AppendJsonString(std::string& out, std::string_view s);
// The double's text in the answers' form; false for NaN and the infinities.
bool AppendJsonDouble(std::string& out, double v);

}  // namespace korvane::httpapi
