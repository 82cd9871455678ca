#include "internal/intern/intern.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>

namespace korvane::intern {
namespace {

// Open addressing over twice as many slots as entries, so probes stay short even when full. A
// slot goes from empty to holding an entry exactly once and entries are never freed, which is
// what lets readers probe without a lock.
constexpr size_t kSlots = 2 * kMaxEntries;
static_assert((kSlots & (kSlots - 1)) == 0);

struct Entry {
  size_t hash;
  Text text;
};

struct Table {
  std::array<std::atomic<const Entry*>, kSlots> slots{};
  std::mutex mu;
  size_t count = 0;  // guarded by mu
};

Table& table() {
  static Table* t = new Table();  // never destroyed: callers may intern during shutdown
  return *t;
}

// Acquire pairs with the release store in Add, so a reader that sees an entry sees it whole.
const Entry* Find(const Table& t, std::string_view text, size_t hash, size_t* free_slot) {
  for (size_t i = hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    const Entry* e = t.slots[i].load(std::memory_order_acquire);
    if (e == nullptr) {
      if (free_slot != nullptr) *free_slot = i;
      return nullptr;
    }
    if (e->hash == hash && *e->text == text) return e;
  }
}

Text Intern(std::string_view text) {
  Table& t = table();
  size_t hash = std::hash<std::string_view>{}(text);
  if (const Entry* e = Find(t, text, hash, nullptr)) return e->text;

  std::lock_guard<std::mutex> lock(t.mu);
  size_t slot = 0;
  // Another thread may have added it since the lock-free look.
  if (const Entry* e = Find(t, text, hash, &slot)) return e->text;
  auto copy = std::make_shared<const std::string>(text);
  if (t.count >= kMaxEntries) return copy;
  t.slots[slot].store(new Entry{hash, copy}, std::memory_order_release);
  ++t.count;
  return copy;
}

}  // namespace

Text String(std::string_view text) { return Intern(text); }

Text Bytes(std::span<const uint8_t> bytes) {
  return Intern(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace korvane::intern
