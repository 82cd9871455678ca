/*
 * Turns command-line arguments into typed values owned by a flag set, and prints its usage text.
 * String, Int and Bool each build a Value, keep a pointer to its storage and hand ownership to
 * Var; callers read the outcome through that pointer after Parse. Parse finds each flag by name,
 * passes its text to the Value's Set and records the name for Given. Failures go through Fail,
 * which writes the message and then the usage. Flags have to be registered before Parse, which
 * refuses names it cannot find.
 */
#include "platform/flags/flags.h"

#include <algorithm>
#include <charconv>

#include "platform/text/text.h"

namespace platform::flags {

namespace {

class StringValue final : public Value {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  Error Set(std::string_view text) override {
    v_ = std::string(text);
    return Error();
  }
  std::string String() const override { return v_; }
  std::string TypeName() const override { return "string"; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t def) : v_(def) {}
  Error Set(std::string_view text) override {
    int64_t n = 0;
    std::string_view digits = text;
    // std::from_chars takes a leading '-' but not a '+', so "+5" is parsed as "5".
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text has to be consumed: "5x" stops at the x and is refused, as is empty text. On
    // failure v_ keeps its former value.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      return errors::New(ec == std::errc::result_out_of_range ? "value out of range"
                                                              : "invalid syntax");
    }
    v_ = n;
    return Error();
  }
  // Zero becomes "", which leaves the default out of the usage.
  std::string String() const override { return v_ == 0 ? "" : std::to_string(v_); }
  std::string TypeName() const override { return "int"; }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  Error Set(std::string_view t) override {
    // Only these exact spellings count; "yes" is refused and v_ stays as it was.
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
      v_ = true;
    } else if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
      v_ = false;
    } else {
      return errors::New("invalid syntax");
    }
    return Error();
  }
  std::string String() const override { return v_ ? "true" : ""; }
  bool IsBool() const override { return true; }
  std::string TypeName() const override { return ""; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

}  // namespace

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> output)
    : name_(std::move(name)), output_(std::move(output)) {}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  // Taken before v is moved from. The Value itself stays put on the heap when flags_ reallocates,
  // so the pointer remains good.
  std::string* p = v->ptr();
  Var(name, std::move(v), std::move(usage));
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  auto v = std::make_unique<IntValue>(def);
  int64_t* p = v->ptr();
  Var(name, std::move(v), std::move(usage));
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool* p = v->ptr();
  Var(name, std::move(v), std::move(usage));
  return p;
}

void FlagSet::Var(const std::string& name, std::unique_ptr<Value> value, std::string usage) {
  if (Lookup(name) != nullptr) platform::Panicf("flag redefined: %s", name.c_str());
  // Captured at registration, so usage printed after some flags were parsed still shows the
  // defaults and not the values just set.
  std::string def = value->String();
  flags_.push_back({name, std::move(usage), std::move(value), std::move(def)});
}

Value* FlagSet::Lookup(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.value.get();
  }
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

ParseResult FlagSet::Fail(const std::string& message) {
  output_(message + "\n");
  PrintUsage();
  return ParseResult::kError;
}

// Stops at the first failure. Flags handled before it keep their new values, and args_ is replaced
// only when the result is kOK.
ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" and positionals end the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is consumed
      i++;
      break;
    }
    std::string body = arg.substr(dashes);
    // Catches a third dash and a missing name: "---x" leaves "-x" and "-=x" leaves "=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + arg);
    std::string name = body;
    std::string value;
    bool has_value = false;
    // Splits at the first '=' only, so "-config=a=b" gives config the value "a=b".
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Value* v = Lookup(name);
    if (v == nullptr) {
      // Checked only after the lookup fails, so a set can define its own "h" or "help".
      if (name == "h" || name == "help") {
        PrintUsage();
        return ParseResult::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (v->IsBool()) {
      // The next argument is never taken for a boolean: "-tls false" sets true and leaves "false"
      // to end the flags.
      if (Error err = v->Set(has_value ? value : "true"); err) {
        return Fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": " +
                    err.Message());
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, which lets "-rate -3" pass a negative
        // number. Advancing i keeps the loop from reading it again as a flag.
        value = args[++i];
      }
      if (Error err = v->Set(value); err) {
        return Fail("invalid value " + text::Quote(value) + " for flag -" + name + ": " +
                    err.Message());
      }
    }
    // Reached only after Set succeeded; a repeated flag is listed twice, which Given does not
    // mind.
    given_.push_back(name);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult::kOK;
}

std::string FlagSet::Defaults() const {
  // Sorts pointers, leaving flags_ in registration order; a Flag holds a unique_ptr and cannot be
  // copied.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    std::string type = f->value->TypeName();
    if (!type.empty()) out += " " + type;
    // A one-letter flag without a type word keeps its usage text on the same line; others put it
    // on the next.
    out += (f->name.size() == 1 && type.empty()) ? "\t" : "\n    \t";
    out += f->usage;
    if (!f->def.empty()) {
      out +=
          type == "string" ? " (default " + text::Quote(f->def) + ")" : " (default " + f->def + ")";
    }
    out += "\n";
  }
  return out;
}

void FlagSet::PrintUsage() {
  if (usage_) {
    usage_();
    return;
  }
  output_("Usage of " + name_ + ":\n" + Defaults());
}

}  // namespace platform::flags
