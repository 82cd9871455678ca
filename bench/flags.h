// The "--name=value" flags of a benchmark program, each bound to a variable that holds its
// default:
//
//   Flags f;  // defaults in the struct
//   bench::FlagSet flags;
//   flags.String("dir", &f.dir);
//   flags.Int("rounds", &f.rounds);
//   flags.Parse(argc, argv);  // an unknown flag prints the usage and exits with 2
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

class FlagSet {
 public:
  void String(const char* name, std::string* v) {
    flags_.push_back({name, *v, [v](const char* s) { *v = s; }});
  }
  void Int(const char* name, int* v) {
    flags_.push_back({name, std::to_string(*v), [v](const char* s) { *v = std::atoi(s); }});
  }

  void Parse(int argc, char** argv) const {
    for (int i = 1; i < argc; i++) {
      const std::string arg = argv[i];
      const Flag* found = nullptr;
      for (const Flag& f : flags_) {
        if (arg.starts_with("--" + f.name + "=")) found = &f;
      }
      if (found == nullptr) {
        std::string usage;
        for (const Flag& f : flags_) usage += " [--" + f.name + "=" + f.default_text + "]";
        std::fprintf(stderr, "usage: %s%s\n", argv[0], usage.c_str());
        std::exit(2);
      }
      found->set(argv[i] + found->name.size() + 3);
    }
  }

 private:
  struct Flag {
    std::string name;
    std::string default_text;
    std::function<void(const char*)> set;
  };
  std::vector<Flag> flags_;
};

}  // namespace bench
