// Drives an InternalIterator, or any iterator with its positioning calls (a block iterator),
// through the iterator conformance harness (platform/testutil/iter_conformance.h): an entry's
// key is the user key and its value "#seq,kind=value" ("#seq,kind>handle" for a value stored
// elsewhere), so versions of one key are told apart.
//
//   std::vector<platform::testutil::IterEntry> model;  // in internal-key order
//   for (...) model.push_back(InternalIterUnderTest::Entry(user_key, seq, kind, value));
//   InternalIterUnderTest it(iter.get());
//   ASSERT_TRUE(platform::testutil::CheckIterator(it, model, {.bounds = true}));
//
// Test-only.
#pragma once

#include <string>
#include <string_view>

#include "platform/testutil/iter_conformance.h"
#include "varnel/internal/base/internal_iterator.h"

namespace varnel::base {

template <class It>
class IterUnderTestOf : public platform::testutil::IterUnderTest {
 public:
  using IterEntry = platform::testutil::IterEntry;
  using IterPos = platform::testutil::IterPos;

  // it is borrowed; it stays open.
  explicit IterUnderTestOf(It* it) : it_(it) {}

  static IterEntry Entry(std::string_view user_key, SeqNum seq, InternalKeyKind kind,
                         std::string_view value) {
    return IterEntry{std::string(user_key), "", Version(seq, kind) + "=" + std::string(value)};
  }
  // An entry whose value is stored elsewhere, behind handle.
  static IterEntry SeparatedEntry(std::string_view user_key, SeqNum seq, InternalKeyKind kind,
                                  std::string_view handle) {
    return IterEntry{std::string(user_key), "", Version(seq, kind) + ">" + std::string(handle)};
  }
  static IterPos Pos(const InternalKV* kv) {
    if (kv == nullptr) return std::nullopt;
    if (!kv->v.IsInPlaceValue()) {
      return SeparatedEntry(kv->k.user_key, kv->SeqNum(), kv->Kind(), kv->v.ValueOrHandle());
    }
    return Entry(kv->k.user_key, kv->SeqNum(), kv->Kind(), kv->InPlaceValue());
  }

  IterPos First() override { return Pos(it_->First()); }
  IterPos Last() override { return Pos(it_->Last()); }
  IterPos Next() override { return Pos(it_->Next()); }
  IterPos Prev() override { return Pos(it_->Prev()); }
  IterPos NextPrefix(std::string_view succ) override { return Pos(it_->NextPrefix(succ)); }
  IterPos SeekGE(std::string_view t, bool try_next) override {
    return Pos(it_->SeekGE(t, Flags(try_next)));
  }
  IterPos SeekLT(std::string_view t) override { return Pos(it_->SeekLT(t, kSeekLTFlagsNone)); }
  IterPos SeekPrefixGE(std::string_view prefix, std::string_view t, bool try_next) override {
    if constexpr (requires { it_->SeekPrefixGE(prefix, t, kSeekGEFlagsNone); }) {
      return Pos(it_->SeekPrefixGE(prefix, t, Flags(try_next)));
    } else {
      return IterUnderTest::SeekPrefixGE(prefix, t, try_next);
    }
  }
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override {
    if constexpr (requires { it_->SetBounds(lower, upper); }) {
      it_->SetBounds(lower, upper);
    } else {
      IterUnderTest::SetBounds(lower, upper);
    }
  }
  platform::Error Err() override { return it_->Error(); }

 private:
  static std::string Version(SeqNum seq, InternalKeyKind kind) {
    return "#" + std::to_string(seq) + "," + std::to_string(static_cast<int>(kind));
  }
  static SeekGEFlags Flags(bool try_next) {
    return try_next ? kSeekGEFlagsNone.EnableTrySeekUsingNext() : kSeekGEFlagsNone;
  }
  It* it_;
};

using InternalIterUnderTest = IterUnderTestOf<InternalIterator>;

}  // namespace varnel::base
