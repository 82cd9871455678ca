/*
 * Reads CPU limits and usage from cgroup v2 files, with nullopt for whatever is missing or
 * malformed. FindCPUQuota takes the group from the membership file, asks ReadCPUMax at each level
 * up to the root and keeps the smallest answer. The path it returns with that answer is one to
 * pass to ReadCPUStat.
 */
#include "platform/cgroup/cgroup.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::cgroup {
namespace {

std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}

// The whole text must be a number: from_chars stops at the first other character, so "1500 " is
// refused.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ReadCPUMax(const std::string& path) {
  auto text = ReadSmall(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string quota, period, extra;
  if (!(in >> quota >> period) || (in >> extra) || quota == "max") return std::nullopt;
  auto q = ParseInt(quota), p = ParseInt(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<CPUStat> ReadCPUStat(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  CPUStat st;
  bool usage = false, throttled = false;
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > (64 << 10)) return std::nullopt;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    auto v = ParseInt(std::string_view(line).substr(sp + 1));
    // Lines without a plain number are skipped; a bad usage_usec thus leaves its flag unset and
    // fails the final check.
    if (!v) continue;
    std::string_view key = std::string_view(line).substr(0, sp);
    if (key == "usage_usec") {
      st.usage_nanos = *v * 1000;
      usage = true;
    } else if (key == "nr_throttled") {
      st.throttled = *v;
      throttled = true;
    }
  }
  if (!usage || !throttled) return std::nullopt;
  return st;
}

std::optional<CPUQuota> FindCPUQuota(const std::string& membership, const std::string& root) {
  auto text = ReadSmall(membership);
  if (!text) return std::nullopt;
  std::string group;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) group = line.substr(3);
  }
  // "0::" alone names no group, whereas "0::/" gives "/", the root itself.
  if (group.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  const fs::path base = fs::path(root).lexically_normal();
  // relative_path drops the leading slash; joining base with an absolute path would discard base.
  fs::path dir = (base / fs::path(group).relative_path()).lexically_normal();
  std::optional<CPUQuota> best;
  while (true) {
    fs::path rel = dir.lexically_relative(base);
    // A group path that climbs above the root names nothing below it.
    if (rel.empty() || *rel.begin() == "..") break;
    if (auto cores = ReadCPUMax((dir / "cpu.max").string())) {
      // The walk goes upward and the comparison is strict, so the deeper level wins a tie.
      if (!best || *cores < best->cores) best = CPUQuota{*cores, (dir / "cpu.stat").string()};
    }
    if (rel == ".") break;
    dir = dir.parent_path();
  }
  return best;
}

}  // namespace platform::cgroup
