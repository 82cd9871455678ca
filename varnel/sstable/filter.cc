/*
 * Feeds a table's keys to the policy's filter writer and later puts lookups to the same policy.
 * MayContain counts "absent" as a hit and "maybe" as a miss, if a tracker was given.
 */
#include "varnel/sstable/filter.h"

namespace varnel::sstable {

TableFilterWriter::TableFilterWriter(base::FilterPolicy* policy)
    : policy_(policy), writer_(policy->NewWriter(base::FilterType::kTableFilter)) {}

void TableFilterWriter::AddKey(std::string_view key) {
  count_++;
  writer_->AddKey(key);
}

platform::Result<std::string_view> TableFilterWriter::Finish() {
  out_.clear();
  if (count_ > 0) writer_->Finish(&out_);
  return std::string_view(out_);
}

std::string TableFilterWriter::MetaName() const {
  return std::string(kMetaFilterPrefix) + policy_->Name();
}

namespace {

// Threads take counter slots in turn; more threads than slots share them.
std::atomic<uint32_t> next_counter_slot{0};

}  // namespace

FilterMetricsTracker::Counts& FilterMetricsTracker::Mine() {
  // The slot number belongs to the thread, so it is the same in every tracker. The 17th thread
  // draws 16, and 16 % 16 puts it on slot 0 beside the first, which is one reason the counters are
  // atomic.
  thread_local const uint32_t slot = next_counter_slot.fetch_add(1, std::memory_order_relaxed);
  return slots_[slot % kSlots];
}

FilterMetrics FilterMetricsTracker::Load() const {
  FilterMetrics m;
  for (const Counts& c : slots_) m.hits += c.hits.load(std::memory_order_relaxed);
  for (const Counts& c : slots_) m.misses += c.misses.load(std::memory_order_relaxed);
  return m;
}

bool TableFilterReader::MayContain(std::string_view filter, std::string_view key) const {
  const bool may = policy_->MayContain(base::FilterType::kTableFilter, filter, key);
  if (metrics_ != nullptr) {
    if (may) {
      metrics_->Miss();
    } else {
      metrics_->Hit();
    }
  }
  return may;
}

}  // namespace varnel::sstable
