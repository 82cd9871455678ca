// Snapshot stripes and the reduction of fragmented spans to what each stripe still needs.
//
// Open snapshots cut a key's history into stripes: a key at sequence number s lies in stripe i,
// the number of snapshots at or below s. Within one stripe only the newest entry can be read.
//
// The span compactors belong to one compaction iterator and must be given spans in ascending
// key order (their eliders move forward only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/compact/tombstone_elision.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::sstable {
class RawWriter;
}

namespace varnel::compact {

// The sequence numbers of the open snapshots, ascending.
class Snapshots {
 public:
  Snapshots() = default;
  explicit Snapshots(std::vector<base::SeqNum> seqs) : seqs_(std::move(seqs)) {}

  // (stripe index, exclusive upper bound of the stripe); kSeqNumMax for the top stripe. A
  // sequence number equal to a snapshot lies in the stripe above it.
  std::pair<size_t, base::SeqNum> IndexAndSeqNum(base::SeqNum seq) const;
  size_t size() const { return seqs_.size(); }
  bool empty() const { return seqs_.empty(); }
  base::SeqNum operator[](size_t i) const { return seqs_[i]; }
  const std::vector<base::SeqNum>& seqs() const { return seqs_; }

 private:
  std::vector<base::SeqNum> seqs_;
};

// Keeps the newest range deletion of every stripe; in stripe 0 none when the span lies outside
// the in-use ranges beneath the output.
class RangeDelSpanCompactor {
 public:
  RangeDelSpanCompactor() = default;
  RangeDelSpanCompactor(const base::Compare& cmp, const Snapshots* snapshots,
                        const TombstoneElision* elision);
  // out is emptied first; its key buffer is reused. out views in's bytes.
  void Compact(const keyspan::Span& in, keyspan::Span* out);

 private:
  const Snapshots* snapshots_ = nullptr;
  RangeTombstoneElider elider_;
};

// Coalesces the range keys of every stripe; in the last stripe with keys, unsets and range-key
// deletions outside the in-use ranges are dropped.
class RangeKeySpanCompactor {
 public:
  RangeKeySpanCompactor() = default;
  RangeKeySpanCompactor(const base::Compare& cmp, const base::Compare& suffix_cmp,
                        const Snapshots* snapshots, const TombstoneElision* elision);
  void Compact(const keyspan::Span& in, keyspan::Span* out);

 private:
  void ElideInLastStripe(std::string_view start, std::string_view end,
                         std::vector<keyspan::Key>* keys);

  base::Compare suffix_cmp_;
  const Snapshots* snapshots_ = nullptr;
  RangeTombstoneElider elider_;
  std::vector<keyspan::Key> part_;
  std::vector<keyspan::Key> coalesced_;
};

// Encodes the part of span below split_key (all of it without one) into w and leaves the rest
// in span for the next table. *start_buf holds the moved start key. Returns the writer's error.
[[nodiscard]] platform::Error SplitAndEncodeSpan(const base::Compare& cmp, keyspan::Span* span,
                                                 std::optional<std::string_view> split_key,
                                                 sstable::RawWriter* w, std::string* start_buf);

}  // namespace varnel::compact
