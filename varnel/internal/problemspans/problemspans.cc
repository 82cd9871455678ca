/*
 * Keeps key ranges with expiry times and answers whether a range touches one that is still live. A
 * Set turns bounds into half-open regions over endpoints, and Add and Excise both rewrite its
 * sorted list through Update, differing only in the function that maps an old expiry to a new one.
 * Public operations read the clock once at the start, and expiry is judged against that reading.
 * ByLevel holds one Set per level behind a mutex, with an atomic flag that lets readers skip the
 * lock when nothing is stored.
 */
#include "varnel/internal/problemspans/problemspans.h"

#include <algorithm>
#include <mutex>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace varnel::problemspans {

// A steady clock, so changes to the wall time neither prolong nor cut short a span.
int64_t MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Set::InitForTesting(base::Compare cmp, Clock now_fn) {
  cmp_ = std::move(cmp);
  now_fn_ = std::move(now_fn);
  now_ = 0;
  regions_.clear();
}

int Set::CompareEndpoints(const Endpoint& a, const Endpoint& b) const {
  if (int c = cmp_(a.key, b.key); c != 0) return c;
  // Gives the order c, just after c, d, so inclusive and exclusive ends compare without special
  // cases.
  return int(a.after) - int(b.after);  // the plain endpoint first
}

std::pair<Set::Endpoint, Set::Endpoint> Set::ToRegion(const base::UserKeyBounds& bounds) const {
  // [a, c] ends just after c and [a, c) ends at c itself; both become half-open.
  Endpoint s{std::string(bounds.start.value_or(std::string_view())), false};
  Endpoint e{std::string(bounds.end.key.value_or(std::string_view())),
             bounds.end.kind == base::BoundaryKind::kInclusive};
  return {std::move(s), std::move(e)};
}

// Example: with [a, e) expiring at 10, raising [c, g) to 20 emits [a, c) at 10, [c, e) at 20 and
// the uncovered rest [e, g) at 20. Normalize then joins the last two into [c, g).
void Set::Update(const Endpoint& s, const Endpoint& e, const std::function<int64_t(int64_t)>& f) {
  if (CompareEndpoints(s, e) >= 0) return;
  auto min = [&](const Endpoint& a, const Endpoint& b) -> const Endpoint& {
    return CompareEndpoints(a, b) <= 0 ? a : b;
  };
  auto max = [&](const Endpoint& a, const Endpoint& b) -> const Endpoint& {
    return CompareEndpoints(a, b) >= 0 ? a : b;
  };
  std::vector<Region> out;
  out.reserve(regions_.size() + 3);
  Endpoint gap = s;  // the start of the part of [s, e) not yet covered
  for (const Region& r : regions_) {
    // Keeps what lies before s unchanged; a region that ends before s is copied whole.
    if (CompareEndpoints(r.start, s) < 0) out.push_back({r.start, min(r.end, s), r.expires});
    const Endpoint& lo = max(r.start, s);
    const Endpoint& hi = min(r.end, e);
    if (CompareEndpoints(lo, hi) < 0) {
      // Keys that had no region count as having expiry 0.
      if (CompareEndpoints(gap, lo) < 0) out.push_back({gap, lo, f(0)});
      out.push_back({lo, hi, f(r.expires)});
      gap = hi;
    }
    if (CompareEndpoints(r.end, e) > 0) out.push_back({max(r.start, e), r.end, r.expires});
  }
  if (CompareEndpoints(gap, e) < 0) out.push_back({gap, e, f(0)});
  // Regions beyond e are emitted before the final gap: adding [a, c) to a set holding [x, z)
  // yields [x, z) first. Normalize needs them in order, as it compares neighbours only.
  std::sort(out.begin(), out.end(), [&](const Region& a, const Region& b) {
    return CompareEndpoints(a.start, b.start) < 0;
  });
  regions_ = std::move(out);
  Normalize();
}

void Set::Normalize() {
  std::vector<Region> out;
  out.reserve(regions_.size());
  for (Region& r : regions_) {
    if (r.expires <= now_) continue;  // expired: the same as no problem
    // Abutting regions with different expiries stay apart, since one outlives the other.
    if (!out.empty() && out.back().expires == r.expires &&
        CompareEndpoints(out.back().end, r.start) == 0) {
      out.back().end = std::move(r.end);
      continue;
    }
    out.push_back(std::move(r));
  }
  regions_ = std::move(out);
}

void Set::Add(const base::UserKeyBounds& bounds, std::chrono::nanoseconds duration) {
  // The clock is read before the expiry is computed, so Normalize drops regions by the same
  // reading.
  Tick();
  const int64_t t = now_ + duration.count();
  auto [s, e] = ToRegion(bounds);
  Update(s, e, [t](int64_t cur) { return std::max(cur, t); });
}

bool Set::Overlaps(const base::UserKeyBounds& bounds) {
  Tick();
  auto [s, e] = ToRegion(bounds);
  if (CompareEndpoints(s, e) >= 0) return false;
  for (const Region& r : regions_) {
    // Expired regions may still be in the list, because this lookup does not normalize it. Both
    // comparisons are strict: a region ending at c does not overlap bounds starting at c.
    if (r.expires > now_ && CompareEndpoints(r.start, e) < 0 && CompareEndpoints(s, r.end) < 0) {
      return true;
    }
  }
  return false;
}

void Set::Excise(const base::UserKeyBounds& bounds) {
  Tick();
  auto [s, e] = ToRegion(bounds);
  // Zero stands for no problem, and Normalize drops such regions.
  Update(s, e, [](int64_t) { return int64_t{0}; });
}

bool Set::IsEmpty() {
  Tick();
  Normalize();
  return regions_.empty();
}

int Set::Len() {
  Tick();
  Normalize();
  return static_cast<int>(regions_.size());
}

std::string Set::String() {
  Tick();
  Normalize();
  if (regions_.empty()) return "<empty>";
  std::string out;
  for (const Region& r : regions_) {
    out += r.start.after ? "(" : "[";
    out += r.start.key;
    out += ", ";
    out += r.end.key;
    out += r.end.after ? "]" : ")";
    out += "  expires in: " + platform::text::FormatDuration(r.expires - now_) + "\n";
  }
  return out;
}

void ByLevel::InitForTesting(int num_levels, base::Compare cmp, Clock now_fn) {
  std::lock_guard lock(mu_);
  levels_.assign(num_levels, Set());
  for (Set& s : levels_) s.InitForTesting(cmp, now_fn);
  // Not known to be empty yet; the first IsEmpty call finds out and sets the flag.
  empty_.store(false, std::memory_order_relaxed);
}

void ByLevel::Add(int level, const base::UserKeyBounds& bounds, std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Relaxed: readers that skip the lock accept missing a span added concurrently; everything
  // else about the sets is ordered by mu_.
  empty_.store(false, std::memory_order_relaxed);
  levels_.at(level).Add(bounds, d);
}

bool ByLevel::Overlaps(int level, const base::UserKeyBounds& bounds) {
  if (empty_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mu_);
  return levels_.at(level).Overlaps(bounds);
}

bool ByLevel::IsEmpty() {
  if (empty_.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(mu_);
  for (Set& s : levels_) {
    if (!s.IsEmpty()) return false;
  }
  // Set while mu_ is still held, so no Add can slip in between the scan and the store. Later
  // readers then skip the lock until the next Add clears the flag.
  empty_.store(true, std::memory_order_relaxed);
  return true;
}

void ByLevel::Excise(const base::UserKeyBounds& bounds) {
  std::lock_guard lock(mu_);
  // The empty flag is left alone even if this removes the last span; the next IsEmpty updates it.
  for (Set& s : levels_) s.Excise(bounds);
}

int ByLevel::Len() {
  if (empty_.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(mu_);
  int n = 0;
  for (Set& s : levels_) n += s.Len();
  return n;
}

std::string ByLevel::String() {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < levels_.size(); i++) {
    if (levels_[i].IsEmpty()) continue;
    out += "L" + std::to_string(i) + ":\n";
    std::string text = levels_[i].String();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // The last line may lack a newline: a level whose last span expires after the IsEmpty check
      // above prints "<empty>" without one.
      if (nl == std::string::npos) nl = text.size();
      out += "  " + text.substr(pos, nl - pos) + "\n";
      pos = nl + 1;
    }
  }
  return out.empty() ? "<empty>" : out;
}

}  // namespace varnel::problemspans
