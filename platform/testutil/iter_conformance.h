// The iterator conformance harness: random operations on an iterator, each compared with the
// same operation on an ordered model of what the iterator holds.
//
// A test wraps its iterator in an IterUnderTest (each positioning call returns the entry it
// lands on as an IterEntry, or nullopt when exhausted), lists the entries the iterator must
// yield, in its order, and runs:
//
//   std::vector<IterEntry> model = ...;         // e.g. {"a", "", "#3,SET=x"}, {"a", "", "#1,..."}
//   MyAdapter it(...);
//   ASSERT_TRUE(CheckIterator(it, model, {.seed = 7, .bounds = true, .split = ...}));
//
// The operations are First, Last, SeekGE, SeekLT, Next and Prev, with direction changes
// anywhere; with the options, also SetBounds, SeekPrefixGE followed by Next, and NextPrefix.
// Targets and bounds come from the entries' keys, keys just after and before them, and
// opts.targets. On the first difference the result fails with the seed and the operations
// that led to it.
//
// What the model expects:
// - Points (spans = false): SeekGE(t) lands on the first entry with key >= t, SeekLT(t) on the
//   last with key < t. Entries may share a key (versions of one user key).
// - Spans (spans = true): entries are fragments [key, end) in order; SeekGE(t) lands on the
//   first whose end > t, SeekLT(t) on the last whose start < t.
// - Bounds: only entries with lower <= key < upper exist; seek targets are kept inside them.
//   After SetBounds, an absolute positioning call comes first.
// - SeekPrefixGE(prefix, t): the first entry >= t when it has the prefix; otherwise either
//   nullopt or that same entry (the scan may end there). Next then continues within the
//   prefix the same way; Prev does not follow a prefix seek.
// - NextPrefix(succ), from an entry reached moving forward (or after Prev too, when allowed),
//   with succ = next_prefix(the entry's key): the first entry after it at or after succ.
// - step_off_the_end: Next after running off the front yields the first entry and Prev after
//   running off the back the last; otherwise nothing steps from an exhausted position.
// - Err() is empty after every call (a harness run holds no faults).
//
// Test-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::testutil {

struct IterEntry {
  std::string key;    // what seeks and bounds compare with: a user key, a span's start
  std::string end;    // a span's end (spans only)
  std::string value;  // the rest of what identifies the entry, compared as text
  friend bool operator==(const IterEntry&, const IterEntry&) = default;
};
using IterPos = std::optional<IterEntry>;

// The iterator under test, as the harness drives it. Adapters convert the iterator's own
// results; the harness owns nothing of it.
class IterUnderTest {
 public:
  virtual ~IterUnderTest() = default;
  virtual IterPos First() = 0;
  virtual IterPos Last() = 0;
  virtual IterPos Next() = 0;
  virtual IterPos Prev() = 0;
  // try_seek_using_next: the operation just before was a SeekGE (for SeekPrefixGE, a
  // SeekPrefixGE) to a target not after t, so the iterator may step forward from where it
  // stands.
  virtual IterPos SeekGE(std::string_view t, bool try_seek_using_next) = 0;
  virtual IterPos SeekLT(std::string_view t) = 0;
  // Called only when opts.split is set.
  virtual IterPos SeekPrefixGE(std::string_view prefix, std::string_view t,
                               bool try_seek_using_next);
  // Called only when opts.next_prefix is set.
  virtual IterPos NextPrefix(std::string_view succ);
  // Called only when opts.bounds is set. The harness keeps the bytes alive until the
  // SetBounds after the next one, so the call may still read the previous bounds.
  virtual void SetBounds(std::optional<std::string_view> lower,
                         std::optional<std::string_view> upper);
  // The iterator's accumulated error.
  virtual Error Err() { return Error(); }
};

struct IterConformanceOptions {
  uint64_t seed = 1;
  int ops = 2000;
  bool spans = false;   // entries are spans [key, end)
  bool bounds = false;  // exercise SetBounds
  // The length of a key's prefix; SeekPrefixGE is exercised when set.
  std::function<size_t(std::string_view)> split;
  // For a key, a key after every key with its prefix and before every greater prefix;
  // NextPrefix is exercised when set.
  std::function<std::string(std::string_view)> next_prefix;
  // NextPrefix also right after a Prev, SeekLT or Last.
  bool next_prefix_after_prev = false;
  bool step_off_the_end = false;
  // The order of keys; bytewise when empty.
  std::function<int(std::string_view, std::string_view)> compare;
  // Further seek targets and bound keys.
  std::vector<std::string> targets;
};

// Runs opts.ops random operations on it, comparing each result with the model.
::testing::AssertionResult CheckIterator(IterUnderTest& it, const std::vector<IterEntry>& model,
                                         const IterConformanceOptions& opts = {});

// "key[-end]value", or "." for nullopt: how the harness prints an entry.
std::string IterPosString(const IterPos& p);

}  // namespace platform::testutil
