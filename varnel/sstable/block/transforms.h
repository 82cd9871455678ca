// How a table's keys are presented when it is read under another identity (virtual and
// ingested tables): a synthetic sequence number, hidden obsolete points, a synthetic prefix in
// front of every key and a synthetic suffix in place of every key's suffix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "varnel/internal/base/internal_key.h"

namespace varnel::sstable::block {

// The prefix and the suffix share one immutable buffer; copies share it too, so views handed
// out stay valid while any copy lives.
class SyntheticPrefixAndSuffix {
 public:
  SyntheticPrefixAndSuffix() = default;
  // Unset when both are empty.
  static SyntheticPrefixAndSuffix Make(std::string_view prefix, std::string_view suffix);

  bool IsUnset() const { return buf_ == nullptr; }
  bool HasPrefix() const { return prefix_len_ != 0; }
  bool HasSuffix() const { return suffix_len_ != 0; }
  uint32_t PrefixLen() const { return prefix_len_; }
  uint32_t SuffixLen() const { return suffix_len_; }
  std::string_view Prefix() const {
    return buf_ ? std::string_view(*buf_).substr(0, prefix_len_) : std::string_view();
  }
  std::string_view Suffix() const {
    return buf_ ? std::string_view(*buf_).substr(prefix_len_, suffix_len_) : std::string_view();
  }
  // The same without the suffix; unset when there is no prefix either.
  SyntheticPrefixAndSuffix RemoveSuffix() const { return Make(Prefix(), {}); }

 private:
  uint32_t prefix_len_ = 0;
  uint32_t suffix_len_ = 0;
  std::shared_ptr<const std::string> buf_;
};

struct SyntheticPrefix {
  std::string_view prefix;
  bool IsSet() const { return !prefix.empty(); }
  // prefix + key.
  std::string Apply(std::string_view key) const;
  // key without the prefix (a view). Panics "unexpected prefix: %s" when key lacks it.
  std::string_view Invert(std::string_view key) const;
};

struct SyntheticSuffix {
  std::string_view suffix;
  bool IsSet() const { return !suffix.empty(); }
};

struct IterTransforms {
  base::SeqNum synthetic_seq_num = 0;  // when not 0, every key read carries it
  bool hide_obsolete_points = false;
  SyntheticPrefixAndSuffix synthetic_prefix_and_suffix;

  bool NoTransforms() const {
    return synthetic_seq_num == 0 && !hide_obsolete_points && synthetic_prefix_and_suffix.IsUnset();
  }
  bool HasSyntheticPrefix() const { return synthetic_prefix_and_suffix.HasPrefix(); }
  bool HasSyntheticSuffix() const { return synthetic_prefix_and_suffix.HasSuffix(); }
  std::string_view SyntheticPrefix() const { return synthetic_prefix_and_suffix.Prefix(); }
  std::string_view SyntheticSuffix() const { return synthetic_prefix_and_suffix.Suffix(); }
};

// The transforms of range-deletion and range-key fragments: no hiding.
struct FragmentIterTransforms {
  base::SeqNum synthetic_seq_num = 0;
  SyntheticPrefixAndSuffix synthetic_prefix_and_suffix;

  bool NoTransforms() const {
    return synthetic_seq_num == 0 && synthetic_prefix_and_suffix.IsUnset();
  }
  bool HasSyntheticPrefix() const { return synthetic_prefix_and_suffix.HasPrefix(); }
  bool HasSyntheticSuffix() const { return synthetic_prefix_and_suffix.HasSuffix(); }
  std::string_view SyntheticPrefix() const { return synthetic_prefix_and_suffix.Prefix(); }
  std::string_view SyntheticSuffix() const { return synthetic_prefix_and_suffix.Suffix(); }
};

// Turns a stored value that carries a value prefix and a handle into a lazy value (the
// value-block reader of a table implements it).
class GetInternalValueForPrefixAndValueHandler {
 public:
  virtual ~GetInternalValueForPrefixAndValueHandler() = default;
  // handle: the stored value, prefix byte included. The result may view the handle.
  virtual base::InternalValue GetInternalValueForPrefixAndValueHandle(std::string_view handle) = 0;
};

}  // namespace varnel::sstable::block
