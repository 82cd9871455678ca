#include "varnel/internal/intern/intern.h"

#include <unordered_map>

namespace varnel::intern {
namespace {

// Bounds a thread's cache; a full cache starts afresh, which only costs sharing.
constexpr size_t kMaxCached = 4096;

struct Cache {
  // Keys view the strings the values own.
  std::unordered_map<std::string_view, String> map;
};

}  // namespace

String Bytes(std::string_view b) {
  thread_local Cache cache;
  if (auto it = cache.map.find(b); it != cache.map.end()) return it->second;
  if (cache.map.size() >= kMaxCached) cache.map.clear();
  auto s = std::make_shared<const std::string>(b);
  cache.map.emplace(std::string_view(*s), s);
  return s;
}

}  // namespace varnel::intern
