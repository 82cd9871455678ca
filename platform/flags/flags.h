// Command-line flags, one parser for the program and every subcommand.
//
// Accepted forms: "-name value", "-name=value", "--name" with either; a boolean flag takes no
// separate value ("-tls", "-tls=false"). Parsing stops at the first argument that is not a flag
// (or after "--"); what is left is Args(). "-h" and "-help", unless defined, ask for help.
//
// Errors are reported, never exit: Parse prints the problem and the usage on the set's output
// and returns kError or kHelp, which callers turn into exit code 2.
//
// Not thread-safe; a set is used on one thread, once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::flags {

// A flag's value. Set parses one occurrence; a repeated flag calls it again.
class Value {
 public:
  virtual ~Value() = default;
  [[nodiscard]] virtual Error Set(std::string_view text) = 0;
  // The value as text, for the usage's defaults; "" prints no default.
  virtual std::string String() const = 0;
  virtual bool IsBool() const { return false; }
  // The word printed after the flag's name in the usage ("string", "int"); "" for none.
  virtual std::string TypeName() const { return "value"; }
};

enum class ParseResult { kOK, kHelp, kError };

class FlagSet {
 public:
  // name heads the usage ("Usage of <name>:"); output receives messages and usage.
  FlagSet(std::string name, std::function<void(std::string_view)> output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer into the set, valid while the set lives.
  std::string* String(const std::string& name, std::string def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  void Var(const std::string& name, std::unique_ptr<Value> value, std::string usage);
  Value* Lookup(std::string_view name) const;

  ParseResult Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;

  // "Usage of <name>:" and one entry per flag, sorted by name.
  void PrintUsage();
  // Replaces PrintUsage's header and entries, e.g. for a tool with verbs.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // The flags' entries alone.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::unique_ptr<Value> value;
    std::string def;
  };
  ParseResult Fail(const std::string& message);

  std::string name_;
  std::function<void(std::string_view)> output_;
  std::function<void()> usage_;
  std::vector<Flag> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> args_;
};

}  // namespace platform::flags
