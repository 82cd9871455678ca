/*
 * Tests an iterator by a random walk beside a simple model, a vector of entries in comparator
 * order. Each step picks an operation that is permitted in the current state, works out its answer
 * as an index into the entries within the bounds, and compares the two. The walk stops at the
 * first difference and reports the seed and the latest operations. The same seed and inputs repeat
 * the same choices, so a failure can be replayed.
 */
#include "platform/testutil/iter_conformance.h"

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <sstream>

namespace platform::testutil {

// The walk calls this only when the split option is set, so reaching it means the options promise
// an operation the iterator does not implement. NextPrefix and SetBounds follow the same scheme
// with their own options.
IterPos IterUnderTest::SeekPrefixGE(std::string_view, std::string_view, bool) {
  ADD_FAILURE() << "SeekPrefixGE called on an iterator without it";
  return std::nullopt;
}

IterPos IterUnderTest::NextPrefix(std::string_view) {
  ADD_FAILURE() << "NextPrefix called on an iterator without it";
  return std::nullopt;
}

void IterUnderTest::SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) {
  ADD_FAILURE() << "SetBounds called on an iterator without bounds";
}

// An exhausted position prints as a dot. A point with key "a" and value "1" prints as "a1"; a span
// from "a" to "c" with value "x" prints as "a-cx".
std::string IterPosString(const IterPos& p) {
  if (!p) return ".";
  std::string s = p->key;
  if (!p->end.empty()) s += "-" + p->end;
  return s + p->value;
}

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters for bytes from 0x80 up: a negative char would be sign-extended and
  // print more than two hex digits.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

int Bytewise(std::string_view a, std::string_view b) {
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

class Run {
 public:
  Run(IterUnderTest& it, const std::vector<IterEntry>& all, const IterConformanceOptions& o)
      : it_(it), all_(all), o_(o), rng_(o.seed) {
    cmp_ = o.compare ? o.compare : Bytewise;
    // Seek targets cluster around the keys, where off-by-one errors show: "ab" adds itself, "ab"
    // plus a zero byte (its direct bytewise successor) and "a". The set removes duplicates and
    // gives a stable order, so a seed picks the same targets each time. The empty string keeps the
    // pool from being empty, which Target needs for its modulus.
    std::set<std::string> pool(o.targets.begin(), o.targets.end());
    pool.insert("");
    for (const IterEntry& e : all) {
      for (const std::string* k : {&e.key, &e.end}) {
        if (k == &e.end && !o.spans) continue;
        pool.insert(*k);
        pool.insert(*k + '\0');
        if (!k->empty()) pool.insert(k->substr(0, k->size() - 1));
      }
    }
    pool_.assign(pool.begin(), pool.end());
    visible_ = all;
  }

  ::testing::AssertionResult Go() {
    for (int i = 0; i < o_.ops; i++) {
      if (!Step()) {
        auto r = ::testing::AssertionFailure();
        r << "iterator differs from the model (seed " << o_.seed << ", operation " << i + 1
          << "):\n";
        for (const std::string& h : history_) r << "  " << h << "\n";
        return r << failure_;
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  // kPositioned means pos_ is exact, including both off-the-end positions, so relative moves can
  // be checked. kPrefix permits only Next as a relative move. kUnknown permits none: the next step
  // has to position absolutely or set bounds.
  enum class Mode { kUnknown, kPositioned, kPrefix };

  size_t Rand(size_t n) { return static_cast<size_t>(rng_() % n); }
  const std::string& Target() { return pool_[Rand(pool_.size())]; }

  // The lower bound is inclusive and the upper one exclusive.
  bool InBounds(std::string_view k) const {
    return (!lower_ || cmp_(k, *lower_) >= 0) && (!upper_ || cmp_(k, *upper_) < 0);
  }
  // Keeps a seek target where seeks are defined: inside the bounds.
  std::string Clamp(std::string t) const {
    if (lower_ && cmp_(t, *lower_) < 0) t = *lower_;
    // A target equal to the upper bound is kept, so SeekLT can start from the very end of the
    // range.
    if (upper_ && cmp_(t, *upper_) > 0) t = *upper_;
    return t;
  }
  // Both -1 and End() give nullopt, but they stay distinct in pos_, because Next and Prev behave
  // differently from them.
  IterPos At(ptrdiff_t pos) const {
    if (pos < 0 || pos >= static_cast<ptrdiff_t>(visible_.size())) return std::nullopt;
    return visible_[pos];
  }
  ptrdiff_t End() const { return static_cast<ptrdiff_t>(visible_.size()); }
  ptrdiff_t LowerBound(std::string_view t) const {
    for (ptrdiff_t i = 0; i < End(); i++) {
      const IterEntry& e = visible_[i];
      // A span counts when its end lies beyond the target: seeking "b" finds the span from "a" to
      // "c" although its key is smaller. A point needs a key at or after the target.
      if (o_.spans ? cmp_(e.end, t) > 0 : cmp_(e.key, t) >= 0) return i;
    }
    return End();
  }
  ptrdiff_t LastBefore(std::string_view t) const {
    for (ptrdiff_t i = End() - 1; i >= 0; i--) {
      if (cmp_(visible_[i].key, t) < 0) return i;
    }
    return -1;
  }
  bool HasPrefix(const IterPos& p) const {
    // split returns the length of the key's prefix. prefix_ must already belong to the seek being
    // checked.
    return p && std::string_view(p->key).substr(0, o_.split(p->key)) == prefix_;
  }

  void Log(std::string op, const IterPos& got) {
    history_.push_back(op + " -> " + IterPosString(got));
    if (history_.size() > 40) history_.pop_front();
  }
  bool Fail(const IterPos& want, const IterPos& got) {
    failure_ = "want " + IterPosString(want) + "\n got " + IterPosString(got);
    return false;
  }
  bool CheckErr() {
    // Asked even when the positions agree, since an iterator that stopped on an error could look
    // just like one at its end.
    if (Error err = it_.Err(); err) {
      failure_ = "iterator error: " + err.Message();
      return false;
    }
    return true;
  }
  // An absolute or relative move whose answer the model knows exactly.
  bool Expect(std::string op, ptrdiff_t want_pos, const IterPos& got) {
    Log(std::move(op), got);
    // Clamping keeps pos_ between -1 and End(), so stepping off either side lands on the one
    // matching end position.
    pos_ = std::clamp<ptrdiff_t>(want_pos, -1, End());
    mode_ = Mode::kPositioned;
    IterPos want = At(pos_);
    if (want != got) return Fail(want, got);
    return CheckErr();
  }
  // After a prefix seek or a Next within the prefix: exact while the model stays in the
  // prefix; past it, the iterator may stop or show the model's entry.
  bool ExpectPrefix(std::string op, ptrdiff_t want_pos, const IterPos& got) {
    Log(std::move(op), got);
    pos_ = want_pos;
    IterPos want = At(want_pos);
    if (HasPrefix(want)) {
      mode_ = Mode::kPrefix;
      if (want != got) return Fail(want, got);
    } else {
      // Beyond the prefix the iterator may have stopped anywhere, so its position is no longer
      // tied to pos_ and relative moves are ruled out.
      mode_ = Mode::kUnknown;
      if (got && got != want) return Fail(want, got);
    }
    return CheckErr();
  }

  bool Step() {
    if (mode_ == Mode::kPrefix && Rand(10) < 6) {
      hint_ = Hint::kNone;
      return ExpectPrefix("Next", pos_ + 1, it_.Next());
    }
    if (mode_ == Mode::kPositioned) {
      const bool off_front = pos_ < 0, off_back = pos_ >= End();
      // Without step_off_the_end, an iterator that has run off either end is not asked to move
      // relatively.
      const bool may_step = o_.step_off_the_end || (!off_front && !off_back);
      // One draw decides among the moves: below 30 is Next, 30 to 54 Prev, 55 to 64 NextPrefix,
      // and the rest falls through to absolute positioning. A move not permitted now falls through
      // as well.
      const size_t r = Rand(100);
      if (may_step && r < 30) {
        hint_ = Hint::kNone;
        forward_ = true;
        return Expect("Next", off_back ? End() : pos_ + 1, it_.Next());
      }
      if (may_step && r < 55) {
        hint_ = Hint::kNone;
        forward_ = false;
        return Expect("Prev", off_front ? -1 : pos_ - 1, it_.Prev());
      }
      if (r < 65 && o_.next_prefix && !off_front && !off_back &&
          (forward_ || o_.next_prefix_after_prev)) {
        hint_ = Hint::kNone;
        forward_ = true;
        const std::string succ = o_.next_prefix(visible_[pos_].key);
        // NextPrefix has to advance by at least one entry. With spans, LowerBound may return the
        // current one: on a span from "a" to "e" with successor "b", its end is past "b", and max
        // selects the following entry.
        return Expect("NextPrefix(" + Quote(succ) + ")", std::max(pos_ + 1, LowerBound(succ)),
                      it_.NextPrefix(succ));
      }
    }
    // Absolute positioning, or new bounds.
    enum Op { kFirst, kLast, kSeekGE, kSeekLT, kSeekPrefixGE, kSetBounds };
    // The numbers are relative weights, 15 in total and 21 with both optional operations. The loop
    // below subtracts weights until the draw fits: 5 passes kFirst and kLast, leaving 1, which
    // selects kSeekGE.
    std::vector<std::pair<Op, int>> ops = {{kFirst, 2}, {kLast, 2}, {kSeekGE, 6}, {kSeekLT, 5}};
    if (o_.split) ops.push_back({kSeekPrefixGE, 4});
    if (o_.bounds) ops.push_back({kSetBounds, 2});
    int total = 0;
    for (auto& [op, w] : ops) total += w;
    int r = static_cast<int>(Rand(total));
    Op op = ops.back().first;
    for (auto& [o, w] : ops) {
      if (r < w) {
        op = o;
        break;
      }
      r -= w;
    }
    switch (op) {
      case kFirst:
        hint_ = Hint::kNone;
        forward_ = true;
        return Expect("First", 0, it_.First());
      case kLast:
        hint_ = Hint::kNone;
        forward_ = false;
        return Expect("Last", End() - 1, it_.Last());
      case kSeekGE: {
        std::string t = Clamp(Target());
        // The hint is allowed only right after another SeekGE and for a target that is not
        // smaller. It must be computed before last_seek_ is overwritten below.
        const bool hint = hint_ == Hint::kSeekGE && cmp_(t, last_seek_) >= 0;
        IterPos got = it_.SeekGE(t, hint);
        hint_ = Hint::kSeekGE;
        forward_ = true;
        last_seek_ = t;
        return Expect("SeekGE(" + Quote(t) + (hint ? ", try-next" : "") + ")", LowerBound(t), got);
      }
      case kSeekLT: {
        hint_ = Hint::kNone;
        forward_ = false;
        std::string t = Clamp(Target());
        return Expect("SeekLT(" + Quote(t) + ")", LastBefore(t), it_.SeekLT(t));
      }
      case kSeekPrefixGE: {
        std::string t = Clamp(Target());
        // Taken from the clamped target, since clamping may have replaced it with a bound that has
        // another prefix.
        std::string prefix = t.substr(0, o_.split(t));
        const bool hint = hint_ == Hint::kSeekPrefixGE && cmp_(t, last_seek_) >= 0;
        IterPos got = it_.SeekPrefixGE(prefix, t, hint);
        hint_ = Hint::kSeekPrefixGE;
        last_seek_ = t;
        // Must be set before ExpectPrefix, which compares against it. forward_ needs no update: it
        // is read only in kPositioned, and the absolute moves leading there set it.
        prefix_ = prefix;
        return ExpectPrefix(
            "SeekPrefixGE(" + Quote(prefix) + ", " + Quote(t) + (hint ? ", try-next" : "") + ")",
            LowerBound(t), got);
      }
      case kSetBounds:
        SetBounds();
        return true;
    }
    return true;
  }

  void SetBounds() {
    hint_ = Hint::kNone;
    std::optional<std::string> lo, hi;
    if (Rand(4) != 0) lo = Target();
    if (Rand(4) != 0) hi = Target();
    // Equal bounds are kept and leave no visible entries, which tests the empty range.
    if (lo && hi && cmp_(*lo, *hi) > 0) std::swap(lo, hi);
    lower_ = lo;
    upper_ = hi;
    // The previous bounds' bytes stay untouched: an iterator may compare them with the new.
    bound_set_ ^= 1;
    // The views passed below point into this storage, so they stay valid until the second
    // SetBounds after this one reuses the same pair.
    std::string(&bytes)[2] = bound_bytes_[bound_set_];
    bytes[0] = lo.value_or("");
    bytes[1] = hi.value_or("");
    std::optional<std::string_view> l, u;
    if (lo) l = bytes[0];
    if (hi) u = bytes[1];
    it_.SetBounds(l, u);
    history_.push_back("SetBounds(" + (lo ? Quote(*lo) : std::string("-")) + ", " +
                       (hi ? Quote(*hi) : std::string("-")) + ")");
    // Rebuilt from all entries rather than narrowed, because the new bounds may be wider than the
    // old. No position survives the change, hence kUnknown.
    visible_.clear();
    for (const IterEntry& e : all_) {
      if (InBounds(e.key)) visible_.push_back(e);
    }
    mode_ = Mode::kUnknown;
  }

  IterUnderTest& it_;
  // This and the options are references, so the caller's objects must outlive the run;
  // CheckIterator keeps the run within its own call.
  const std::vector<IterEntry>& all_;
  const IterConformanceOptions& o_;
  std::mt19937_64 rng_;
  std::function<int(std::string_view, std::string_view)> cmp_;
  std::vector<std::string> pool_;
  std::vector<IterEntry> visible_;
  std::optional<std::string> lower_, upper_;
  std::string bound_bytes_[2][2];  // two sets of (lower, upper), alternating
  int bound_set_ = 0;
  Mode mode_ = Mode::kUnknown;
  ptrdiff_t pos_ = -1;
  std::string prefix_;
  // Which seek may pass try_seek_using_next: the same kind as the operation just before.
  enum class Hint { kNone, kSeekGE, kSeekPrefixGE } hint_ = Hint::kNone;
  std::string last_seek_;
  bool forward_ = true;  // the last positioning call moved forward
  std::deque<std::string> history_;
  std::string failure_;
};

}  // namespace

::testing::AssertionResult CheckIterator(IterUnderTest& it, const std::vector<IterEntry>& model,
                                         const IterConformanceOptions& opts) {
  Run run(it, model, opts);
  return run.Go();
}

}  // namespace platform::testutil
