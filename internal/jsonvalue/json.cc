/*
 * Parses JSON text into a Json tree and manages the storage of that tree. Parse and ParseFirst run
 * Boost.JSON's event parser with a Builder as handler: an opening bracket pushes a frame, a
 * finished value goes into the top frame, and a closed container moves into the frame below, until
 * the outermost value lands in root. Children sit behind a pointer that is filled on the first
 * mutable access, so the const accessors fall back on a shared empty container. Destruction uses a
 * list on the heap in place of nested destructor calls.
 */
#include "internal/jsonvalue/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include "platform/text/text.h"

namespace korvane::jsonvalue {

Json Json::Bool(bool b) {
  Json j;
  j.type_ = Type::kBool;
  j.bool_ = b;
  return j;
}
// The text is not checked here; for a parsed document the parser has already held it to the JSON
// grammar.
Json Json::Number(std::string text) {
  Json j;
  j.type_ = Type::kNumber;
  j.text_ = std::move(text);
  return j;
}
Json Json::String(std::string s) {
  Json j;
  j.type_ = Type::kString;
  j.text_ = std::move(s);
  return j;
}
Json Json::MakeArray(Array a) {
  Json j;
  j.type_ = Type::kArray;
  if (!a.empty()) j.array() = std::move(a);
  return j;
}
Json Json::MakeObject(Object o) {
  Json j;
  j.type_ = Type::kObject;
  if (!o.empty()) j.object() = std::move(o);
  return j;
}

// The pointer to the children moves, not the children, so references to elements stay valid. The
// source turns to null because its content is gone.
Json::Json(Json&& other) noexcept
    : type_(other.type_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      children_(std::move(other.children_)) {
  other.type_ = Type::kNull;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    // Holding the old tree until the end also keeps other alive when it lies inside that tree, as
    // in j = std::move(j.array()[0]). Freeing the old children earlier would destroy other while
    // it is still in use.
    Json old(std::move(*this));  // destroyed iteratively below
    type_ = other.type_;
    bool_ = other.bool_;
    text_ = std::move(other.text_);
    children_ = std::move(other.children_);
    other.type_ = Type::kNull;
  }
  return *this;
}

const Json::Array& Json::array() const {
  static const Array empty;
  return children_ != nullptr ? children_->array : empty;
}
const Json::Object& Json::object() const {
  static const Object empty;
  return children_ != nullptr ? children_->object : empty;
}
Json::Array& Json::array() {
  // Allocates even if nothing is added afterwards, so a non-null children_ does not prove that
  // there are children. The type is left as it is.
  if (children_ == nullptr) children_ = std::make_unique<Children>();
  return children_->array;
}
Json::Object& Json::object() {
  if (children_ == nullptr) children_ = std::make_unique<Children>();
  return children_->object;
}

// Hands over the children that have children of their own. Scalars and empty containers stay and
// go with the reset, where their destructor returns at once.
void Json::MoveChildrenTo(std::vector<Json>* out) {
  if (children_ == nullptr) return;
  for (Json& c : children_->array) {
    if (c.HasChildren()) out->push_back(std::move(c));
  }
  for (auto& [name, c] : children_->object) {
    if (c.HasChildren()) out->push_back(std::move(c));
  }
  children_.reset();
}

// For [[[1]]] pending holds the middle array, then the inner one, then nothing. Each j has given
// its children away before it goes out of scope, so its own destructor finds no work and the call
// depth stays constant.
Json::~Json() {
  if (!HasChildren()) return;
  std::vector<Json> pending;
  MoveChildrenTo(&pending);
  while (!pending.empty()) {
    Json j = std::move(pending.back());
    pending.pop_back();
    j.MoveChildrenTo(&pending);
  }
}

const Json* Json::Find(std::string_view name) const {
  if (type_ != Type::kObject || children_ == nullptr) return nullptr;
  // The map's std::less<> compares with a string_view directly, so no key string is built for the
  // lookup.
  auto it = children_->object.find(name);
  return it == children_->object.end() ? nullptr : &it->second;
}

namespace {

// Builds the tree with an explicit stack, so nesting costs no recursion.
class Builder {
 public:
  // basic_parser takes these limits from its handler; the largest size_t leaves sizes unlimited in
  // practice.
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  Json root;
  std::string failure;  // set when the builder itself refused the document

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    stack_.push_back({Json::MakeArray(), {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code& ec) { return Close(ec); }
  bool on_object_begin(error_code&) {
    stack_.push_back({Json::MakeObject(), {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) { return Close(ec); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    // A token may arrive in pieces, the last one through on_string, on_key or a number callback.
    // One buffer serves all three because tokens do not nest.
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    return Add(Json::String(Take(s)), ec);
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    std::string key = Take(s);
    // A key occurs only inside an object, so the stack is not empty and its top is that object.
    // Testing here, before the value is read, lets the error name the member.
    if (stack_.back().json.object().contains(key)) {
      failure = "duplicate member " + platform::text::Quote(key);
      // Returning false with ec set stops the parser; the callers prefer failure to the message of
      // this general code.
      ec = boost::json::error::syntax;
      return false;
    }
    stack_.back().key = std::move(key);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The converted value is ignored and the text kept, so 1 and 1.0 remain distinct.
  bool on_int64(int64_t, string_view s, error_code& ec) { return Add(Json::Number(Take(s)), ec); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return Add(Json::Number(Take(s)), ec); }
  bool on_double(double, string_view s, error_code& ec) { return Add(Json::Number(Take(s)), ec); }
  bool on_bool(bool b, error_code& ec) { return Add(Json::Bool(b), ec); }
  bool on_null(error_code& ec) { return Add(Json(), ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct Frame {
    Json json;
    std::string key;  // objects: the name of the member being read
  };

  std::string Take(string_view last) {
    // A moved-from string has an unspecified value, so part_ is cleared explicitly before the next
    // token.
    std::string s = std::move(part_);
    part_.clear();
    s.append(last.data(), last.size());
    return s;
  }

  bool Add(Json v, error_code&) {
    // No open container means that this value is the document itself.
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.json.type() == Json::Type::kArray) {
      top.json.array().push_back(std::move(v));
    } else {
      // emplace would keep an existing member and drop the new one, but on_key has already refused
      // duplicates.
      top.json.object().emplace(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }

  bool Close(error_code& ec) {
    Json done = std::move(stack_.back().json);
    // The frame must go before Add runs, so that the container is added to its parent and not to
    // itself.
    stack_.pop_back();
    return Add(std::move(done), ec);
  }

  std::vector<Frame> stack_;
  std::string part_;
};

}  // namespace

platform::Result<Json> ParseFirst(std::string_view text, size_t* used) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxParseDepth;
  boost::json::basic_parser<Builder> p(opts);
  boost::json::error_code ec;
  // false says that no more input follows, so an unfinished document is an error and a number at
  // the very end is complete.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  *used = n;
  if (ec) {
    std::string why = p.handler().failure.empty() ? ec.message() : p.handler().failure;
    return platform::Unexpected(platform::errors::New("invalid JSON: " + why));
  }
  return std::move(p.handler().root);
}

platform::Result<Json> Parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxParseDepth;
  boost::json::basic_parser<Builder> p(opts);
  boost::json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one document and the white space behind it: for "[1] [2]" n is 4 of 7,
  // which makes the rest an error here. A syntax error found earlier keeps its own code.
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    std::string why = p.handler().failure.empty() ? ec.message() : p.handler().failure;
    return platform::Unexpected(platform::errors::New("invalid JSON: " + why));
  }
  return std::move(p.handler().root);
}

}  // namespace korvane::jsonvalue
