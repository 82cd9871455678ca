// A parsed JSON document whose numbers keep their exact text.
//
// Requests carry values whose meaning depends on the declared field type: 1 and 1.0 differ,
// integers beyond 64 bits must be refused or become doubles by rule, and a number too large for
// a double must be reported with its own text. So the reader keeps every number as the text it
// was written with and leaves its reading to the consumer.
//
// Json is move-only and its destructor is iterative, so deeply nested documents cannot exhaust
// the stack on destruction. Not thread-safe for writers; concurrent readers are fine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace korvane::jsonvalue {

class Json {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Json>;
  // Member names sorted byte-wise.
  using Object = std::map<std::string, Json, std::less<>>;

  Json() = default;  // null
  static Json Bool(bool b);
  static Json Number(std::string text);
  static Json String(std::string s);
  static Json MakeArray(Array a = {});
  static Json MakeObject(Object o = {});

  Json(Json&& other) noexcept;
  Json& operator=(Json&& other) noexcept;
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  ~Json();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool boolean() const { return bool_; }
  // The number's text exactly as written (kNumber), or the string's bytes (kString).
  const std::string& text() const { return text_; }
  // The elements of an array or the members of an object; empty for any other form.
  const Array& array() const;
  const Object& object() const;
  // Mutable access; the value must be an array (an object).
  Array& array();
  Object& object();
  // The member named name, or nullptr (also for a non-object).
  const Json* Find(std::string_view name) const;

 private:
  // Elements and members live apart from the node, so a scalar or an empty container costs
  // only the node itself: a body of many small numbers takes less than half the memory.
  struct Children {
    Array array;
    Object object;
  };

  bool HasChildren() const {
    return children_ != nullptr && (!children_->array.empty() || !children_->object.empty());
  }
  void MoveChildrenTo(std::vector<Json>* out);

  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::unique_ptr<Children> children_;
};

// Nesting the reader accepts; values themselves are limited far lower by Decode.
inline constexpr size_t kMaxParseDepth = 10000;

// Reads one JSON document. Refuses syntax errors, invalid UTF-8, trailing data, duplicate
// member names and nesting beyond kMaxParseDepth with a plain error "invalid JSON: ...".
platform::Result<Json> Parse(std::string_view text);
// Reads the first JSON document of text and sets *used to the bytes it took (white space after
// it included); what follows is left to the caller. Refusals as for Parse.
platform::Result<Json> ParseFirst(std::string_view text, size_t* used);

}  // namespace korvane::jsonvalue
