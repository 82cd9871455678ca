/*
 * Cuts spans into fragments by keeping a set of pending pieces that share one start key. Add
 * checks the order of its input; a span with a later start makes TruncateAndFlush emit what lies
 * before that start and keep the rest, after which the new span joins. Flush turns pieces with a
 * common start into fragments, one per distinct end key. Finish flushes what is left.
 */
#include "varnel/internal/keyspan/fragmenter.h"

#include <algorithm>

namespace varnel::keyspan {

using platform::Panicf;

std::string Fragmenter::Fmt(std::string_view key) const {
  return format ? format(key) : base::FormatBytes(key);
}

std::optional<std::string_view> Fragmenter::Start() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().start;
}

void Fragmenter::Add(const Span& span) {
  if (finished_) Panicf("varnel: span fragmenter already finished");
  if (span.keys_order != KeysOrder::kTrailerOrder) {
    Panicf("varnel: span keys unexpectedly not in trailer descending order");
  }
  std::string_view start = *span.start;
  std::string_view end = *span.end;
  // Fragments before flushed_key_ are already out, so a span starting there could no longer be cut
  // against them.
  if (flushed_key_ && cmp(start, *flushed_key_) < 0) {
    Panicf("varnel: start key (%s) < flushed key (%s)", Fmt(start).c_str(),
           Fmt(*flushed_key_).c_str());
  }
  if (cmp(start, end) >= 0) return;
  if (!pending_.empty()) {
    int c = cmp(pending_.front().start, start);
    if (c > 0) {
      Panicf("varnel: keys must be added in order: %s > %s", Fmt(pending_.front().start).c_str(),
             Fmt(start).c_str());
    }
    if (c < 0) TruncateAndFlush(start);
  }
  pending_.push_back(Piece{start, end, span.keys});
}

void Fragmenter::Truncate(std::string_view key) {
  if (!pending_.empty()) TruncateAndFlush(key);
}

// With a-e pending and key c, a-c goes to done_buf_ and c-e stays. The pieces view key's bytes, so
// those have to outlive them; flushed_key_ is a separate copy.
void Fragmenter::TruncateAndFlush(std::string_view key) {
  if (!flushed_key_) flushed_key_.emplace();
  flushed_key_->assign(key);
  done_buf_.clear();
  size_t kept = 0;
  for (size_t i = 0; i < pending_.size(); i++) {
    Piece& s = pending_[i];
    if (cmp(key, s.end) < 0) {
      // The keys are copied here because the next line moves them into the kept part.
      if (cmp(s.start, key) < 0) done_buf_.push_back(Piece{s.start, key, s.keys});
      Piece rest{key, s.end, std::move(s.keys)};
      pending_[kept++] = std::move(rest);
    } else {
      done_buf_.push_back(std::move(s));
    }
  }
  pending_.resize(kept);
  Flush(&done_buf_, std::nullopt);
}

// Pieces from c ending at e, g and d give c-d with the keys of all three, d-e with those of e and
// g, then e-g.
void Fragmenter::Flush(std::vector<Piece>* list, std::optional<std::string_view> last_key) {
  std::sort(list->begin(), list->end(),
            [&](const Piece& a, const Piece& b) { return cmp(a.end, b.end) < 0; });
  size_t first = 0;
  while (first < list->size()) {
    std::string_view split = (*list)[first].end;
    size_t remove = 1;
    flush_buf_.assign((*list)[first].keys.begin(), (*list)[first].keys.end());
    for (size_t i = first + 1; i < list->size(); i++) {
      const Piece& p = (*list)[i];
      flush_buf_.insert(flush_buf_.end(), p.keys.begin(), p.keys.end());
      // Sorting by end put equal ends side by side, so a count is enough to drop them.
      if (cmp(split, p.end) == 0) remove++;
    }
    SortKeysByTrailer(flush_buf_);
    Span frag((*list)[first].start, split, std::vector<Key>(flush_buf_.begin(), flush_buf_.end()));
    frag.keys_order = KeysOrder::kTrailerOrder;
    emit(std::move(frag));
    first += remove;
    for (size_t i = first; i < list->size(); i++) (*list)[i].start = split;
    if (last_key && cmp(split, *last_key) > 0) break;
  }
  list->erase(list->begin(), list->begin() + std::min(first, list->size()));
}

void Fragmenter::Finish() {
  if (finished_) Panicf("varnel: span fragmenter already finished");
  Flush(&pending_, std::nullopt);
  finished_ = true;
}

}  // namespace varnel::keyspan
