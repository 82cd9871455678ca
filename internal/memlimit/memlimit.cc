/*
 * Finds the tightest memory limit between the process's control group and the root of its
 * hierarchy, and keeps three quarters of it as a budget for other code to load. Set drives the
 * look-up through FromCgroup, which picks a hierarchy for each membership line and has Tightest
 * climb the group tree, reading one file per level. Zero means no limit at every stage, so an
 * unreadable file needs no error path. Budget stays 0 until Set has stored a value.
 */
#include "internal/memlimit/memlimit.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace korvane::memlimit {

namespace {

// Written once on the start-up thread before other threads read it; relaxed is enough for a
// value that is only a size hint.
std::atomic<int64_t> budget{0};

// Version 1 groups without a limit report a number close to 2^63 instead of a word, so anything
// from 2^62 up counts as unlimited.
constexpr int64_t kNoLimitFrom = int64_t{1} << 62;

bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

int64_t ReadLimit(const std::string& file) {
  std::string text;
  if (!ReadAll(file, text)) return 0;
  size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return 0;
  size_t last = text.find_last_not_of(" \t\r\n\v\f");
  std::string_view v(text.data() + first, last - first + 1);
  // std::from_chars takes a minus sign but not a plus, so the plus is dropped here.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole text: "max" fails to parse and "12k" leaves a tail, and both
  // give 0.
  if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return n >= 1 && n < kNoLimitFrom ? n : 0;
}

// The smallest positive limit of the group at path and of every group above it.
int64_t Tightest(const std::string& root, const std::string& path, const std::string& file) {
  // Normalising folds the doubled leading slash and any ".." parts, so the climb cannot leave
  // root.
  std::filesystem::path dir = std::filesystem::path("/" + path).lexically_normal();
  int64_t best = 0;
  while (true) {
    std::string rel = dir.relative_path().string();
    if (!rel.empty() && rel.back() == '/') rel.pop_back();
    std::string f = root + (rel.empty() ? "" : "/" + rel) + "/" + file;
    int64_t v = ReadLimit(f);
    if (v > 0 && (best == 0 || v < best)) best = v;
    // Tested after the read, so the root's own file counts too: /a/b reads the files of /a/b, /a
    // and then /.
    if (dir == dir.root_path()) break;
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return best;
}

bool HasController(std::string_view list, std::string_view name) {
  while (true) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

int64_t FromCgroup(const std::string& root, const std::string& self) {
  std::string text;
  if (!ReadAll(self, text)) return 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view id = line.substr(0, c1);
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path(line.substr(c2 + 1));
    int64_t v = 0;
    // A version 2 membership line looks like "0::/path", with no controllers named.
    if (id == "0" && controllers.empty()) {
      v = Tightest(root, path, "memory.max");
    } else if (HasController(controllers, "memory")) {
      v = Tightest(root + "/memory", path, "memory.limit_in_bytes");
    }
    // A line without a limit does not end the search, so a host with both hierarchies still gets
    // its version 1 memory line tried.
    if (v > 0) return v;
  }
  return 0;
}

Applied Set() {
  if (std::getenv("KORVANE_MEMORY_LIMIT") != nullptr) return {};
  int64_t limit = FromCgroup("/sys/fs/cgroup", "/proc/self/cgroup");
  if (limit <= 0) return {};
  auto applied = static_cast<int64_t>(static_cast<double>(limit) * 0.75);
  budget.store(applied, std::memory_order_relaxed);
  return {applied, limit};
}

int64_t Budget() { return budget.load(std::memory_order_relaxed); }

}  // namespace korvane::memlimit
