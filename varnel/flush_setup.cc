/*
 * Works out the key range and output limits of a flush. SetupFlush visits each entry, widening one
 * shared range by its point keys, range deletions and range keys, and adds up the bytes held. Only
 * when splitting is on and the range is not empty does it look up the base level's tables under
 * that range, whose total size then sets the overlap limit.
 */
#include "varnel/flush_setup.h"

#include <cmath>

namespace varnel {

namespace {

// Extends the range to cover start to end. For example, [b, d) widened by points a to d becomes
// [a, d], because the inclusive end wins the tie.
void Widen(const base::Compare& cmp, FlushSetup* s, std::string_view start, std::string_view end,
           bool end_exclusive) {
  if (s->empty || cmp(start, s->start) < 0) s->start.assign(start);
  if (s->empty) {
    s->end.assign(end);
    s->end_exclusive = end_exclusive;
  } else {
    const int c = cmp(end, s->end);
    // An inclusive end at the same key reaches further than an exclusive one.
    if (c > 0 || (c == 0 && s->end_exclusive && !end_exclusive)) {
      s->end.assign(end);
      s->end_exclusive = end_exclusive;
    }
  }
  // Cleared last, since both tests above rely on it to tell the first range from a later one.
  s->empty = false;
}

// Fragments come in key order without overlapping, so the first one's start and the last one's end
// bound them all. A null iterator or one without spans leaves the range alone, and span ends are
// exclusive.
Error WidenBySpans(const base::Compare& cmp, FlushSetup* s, keyspan::FragmentIteratorPtr it) {
  if (!it) return {};
  keyspan::SpanResult first = it->First();
  if (!first) {
    it->Close();
    return first.error();
  }
  if (*first == nullptr) {
    it->Close();
    return {};
  }
  // Copied because moving the iterator to Last may invalidate the key it points to.
  const std::string start(*(*first)->start);
  keyspan::SpanResult last = it->Last();
  if (!last) {
    it->Close();
    return last.error();
  }
  Widen(cmp, s, start, *(*last)->end, true);
  it->Close();
  return {};
}

}  // namespace

uint64_t AdjustGrandparentOverlapBytesForFlush(uint64_t max_output_file_size,
                                               uint64_t max_overlap_bytes,
                                               uint64_t grandparent_bytes,
                                               uint64_t flushing_bytes) {
  // Output is assumed to be a fifth of the memtable bytes; four times the ideal number of
  // files is tolerated.
  const double expected = std::ceil(0.2 * double(flushing_bytes) / double(max_output_file_size));
  // Flushing 64 MiB into 2 MiB files expects ceil(6.4) = 7 files and tolerates 28. With 700 MiB
  // below and a 20 MiB limit, the overlap alone would force 35 cuts, so the limit grows to 20 * 35
  // / 28 = 25 MiB.
  const double acceptable = 4 * double(uint64_t(expected));
  const double bound = double(grandparent_bytes) / double(max_overlap_bytes);
  if (bound > acceptable) {
    return uint64_t(double(max_overlap_bytes) * (bound / acceptable));
  }
  return max_overlap_bytes;
}

Result<FlushSetup> SetupFlush(const base::Comparer& comparer,
                              std::span<const std::shared_ptr<FlushableEntry>> entries,
                              const manifest::Version& v, const manifest::L0Organizer& l0,
                              int base_level, int64_t flush_split_bytes,
                              uint64_t l0_target_file_size) {
  const base::Compare& cmp = comparer.Compare;
  FlushSetup s;
  // Copied into strings, so the setup does not depend on the organizer's keys staying in place.
  for (std::string_view k : l0.FlushSplitKeys()) s.l0_limits.emplace_back(k);
  for (const auto& e : entries) {
    auto it = e->flushable->NewIter(nullptr);
    if (base::InternalKV* kv = it->First(); kv != nullptr) {
      const std::string first(kv->k.user_key);
      kv = it->Last();
      // An exclusive sentinel as last key marks an end that is not itself part of the data, so the
      // bound stays exclusive.
      Widen(cmp, &s, first, kv->k.user_key, kv->k.IsExclusiveSentinel());
    }
    // First returns null both for an empty entry and for a failure; the error from Close tells
    // them apart.
    if (Error err = it->Close(); err) return platform::Unexpected(err);
    if (Error err = WidenBySpans(cmp, &s, e->flushable->NewRangeDelIter(nullptr)); err) {
      return platform::Unexpected(err);
    }
    if (Error err = WidenBySpans(cmp, &s, e->flushable->NewRangeKeyIter(nullptr)); err) {
      return platform::Unexpected(err);
    }
    s.flushing_bytes += e->flushable->InuseBytes();
  }
  // Otherwise both limits stay at UINT64_MAX and grandparents stays empty, so size and overlap
  // never cut an output.
  if (flush_split_bytes > 0 && !s.empty) {
    s.max_output_file_size = l0_target_file_size;
    s.max_overlap_bytes = 10 * l0_target_file_size;
    s.grandparents = v.Overlaps(base_level, s.Bounds());
    uint64_t gp_bytes = 0;
    s.grandparents.All([&](manifest::TableMetadata* t) {
      gp_bytes += t->size;
      return true;
    });
    s.max_overlap_bytes = AdjustGrandparentOverlapBytesForFlush(
        s.max_output_file_size, s.max_overlap_bytes, gp_bytes, s.flushing_bytes);
  }
  return s;
}

}  // namespace varnel
