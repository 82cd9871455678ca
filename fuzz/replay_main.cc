// The seed replay driver: runs a fuzz target's generated seeds and every file of the given
// directories (or the given files) once, as an ordinary test. Without a fuzzing engine, so it
// builds with the normal compiler.
//
//   <target> [--write-seeds DIR] [DIR | FILE]...
//
// --write-seeds stores the generated seeds in DIR, one file per seed named by a hash of its
// bytes, and replays nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

namespace {

namespace fs = std::filesystem;

void Run(const std::string& input, std::string name) {
  fuzz::SetCurrentInput(std::move(name));
  // A copy of exactly the input's size, so that reads past its end show under ASan.
  std::vector<uint8_t> copy(input.begin(), input.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

int WriteSeeds(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  int n = 0;
  for (const std::string& seed : fuzz::Seeds()) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%016llx", static_cast<unsigned long long>(Fnv1a(seed)));
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    if (!out) {
      std::fprintf(stderr, "%s: write failed\n", (dir / name).c_str());
      return 1;
    }
    n++;
  }
  std::printf("wrote %d seeds to %s\n", n, dir.c_str());
  return 0;
}

bool ReadFile(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--write-seeds") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "--write-seeds needs a directory\n");
        return 2;
      }
      return WriteSeeds(argv[i + 1]);
    }
    paths.emplace_back(arg);
  }

  int generated = 0, files = 0;
  std::vector<std::string> seeds = fuzz::Seeds();
  for (size_t i = 0; i < seeds.size(); i++) {
    Run(seeds[i], "generated seed " + std::to_string(i));
    generated++;
  }
  for (const fs::path& p : paths) {
    std::vector<fs::path> inputs;
    if (!fs::exists(p)) {
      std::fprintf(stderr, "%s: no such seed directory or file (write one with --write-seeds)\n",
                   p.c_str());
      return 1;
    }
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
      std::sort(inputs.begin(), inputs.end());
    } else {
      inputs.push_back(p);
    }
    for (const fs::path& f : inputs) {
      std::string data;
      if (!ReadFile(f, &data)) {
        std::fprintf(stderr, "%s: cannot read\n", f.c_str());
        return 1;
      }
      Run(data, f.string());
      files++;
    }
  }
  std::printf("replayed %d generated seeds and %d seed files\n", generated, files);
  return 0;
}
