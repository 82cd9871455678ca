/*
 * Walks a level's tables as one sequence of spans by moving a cursor over their metadata. The
 * position is the pair file_ and pos_, and while file_ is set the files_ cursor must stand on that
 * same table, because relative steps start from the cursor. Seeks, First and Last pick a table,
 * SetPosAtFile opens it or reuses the cached iterator, and InFile passes an exhausted table on to
 * MoveToNextFile or MoveToPrevFile. Those return a range-key gap first and open the neighbouring
 * table on a later call.
 */
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"

namespace varnel::keyspanimpl {

using keyspan::Span;
using keyspan::SpanResult;
using manifest::TableMetadata;

namespace {
std::string_view S(const TableMetadata* t) { return t->RangeKeyBounds().SmallestUserKey(); }
std::string_view L(const TableMetadata* t) { return t->RangeKeyBounds().LargestUserKey(); }
}  // namespace

void LevelIter::Init(const base::Context* ctx, keyspan::SpanIterOptions opts, base::Compare cmp,
                     TableNewSpanIter new_iter, manifest::LevelIterator files,
                     manifest::Layer level, manifest::KeyType key_type) {
  if (key_type != manifest::KeyType::kPoint && key_type != manifest::KeyType::kRange) {
    platform::Panicf("keyType must be point or range");
  }
  ctx_ = ctx;
  table_opts_ = std::move(opts);
  cmp_ = std::move(cmp);
  new_iter_ = std::move(new_iter);
  files_ = files.Filter(key_type);
  level_ = level;
  key_type_ = key_type;
  file_ = nullptr;
  file_iter_ = nullptr;
  // Without file_, kAfter means before the first table, so on a fresh iterator Next acts as First
  // and Prev finds nothing.
  pos_ = kAfter;
}

// For range keys, tables a-c and e-g leave the gap c-e, while a-c and c-g touch: c < c is false,
// so no empty span c-c appears. Point keys get no gap spans.
bool LevelIter::NeedStraddleSpan(const TableMetadata* a, const TableMetadata* b) const {
  return key_type_ == manifest::KeyType::kRange && cmp_(L(a), S(b)) < 0;
}

const Span* LevelIter::Straddle(const TableMetadata* a, const TableMetadata* b) {
  straddle_span_.start = L(a);
  straddle_span_.end = S(b);
  straddle_span_.keys.clear();
  return &straddle_span_;
}

platform::Error LevelIter::SetPosAtFile(const TableMetadata* t) {
  file_ = t;
  // Cleared before anything can fail: after a failed open, pos_ is kWithin with no file_iter_, a
  // state in which Next and Prev return an assertion error until the iterator is repositioned.
  file_iter_ = nullptr;
  pos_ = kWithin;
  if (last_iter_) {
    // Stepping from a table into a gap and back arrives here with the same table, which then need
    // not be reopened.
    if (last_iter_file_ == t) {
      file_iter_ = last_iter_.get();
      return platform::Error();
    }
    last_iter_->Close();
    last_iter_.reset();
    last_iter_file_ = nullptr;
  }
  auto it = new_iter_(ctx_, t, table_opts_);
  if (!it) return it.error();
  last_iter_ = std::move(*it);
  if (wrap_fn_) last_iter_ = wrap_fn_(std::move(last_iter_));
  last_iter_file_ = t;
  file_iter_ = last_iter_.get();
  return platform::Error();
}

SpanResult LevelIter::MoveToNextFile() {
  while (true) {
    const TableMetadata* t = files_.Next();
    if (t == nullptr) {
      file_ = nullptr;
      file_iter_ = nullptr;
      pos_ = kBefore;
      return nullptr;
    }
    // Only a position inside file_ can still owe a gap; from kAfter the gap has just been returned
    // and would come out twice. Leaving a-c for e-g returns c-e with file_ on e-g and kBefore, and
    // the next forward step opens e-g.
    if (pos_ == kWithin && NeedStraddleSpan(file_, t)) {
      const Span* gap = Straddle(file_, t);
      file_ = t;
      file_iter_ = nullptr;
      pos_ = kBefore;
      return gap;
    }
    if (platform::Error err = SetPosAtFile(t); err) return platform::Unexpected(err);
    SpanResult r = file_iter_->First();
    // A table that yields no span does not end the walk; the loop goes on to the following one.
    if (!r || *r != nullptr) return r;
  }
}

SpanResult LevelIter::MoveToPrevFile() {
  while (true) {
    const TableMetadata* t = files_.Prev();
    if (t == nullptr) {
      file_ = nullptr;
      file_iter_ = nullptr;
      pos_ = kAfter;
      return nullptr;
    }
    // Mirror of the forward case: file_ becomes the earlier table with kAfter, so a further Prev
    // opens that table at its last span.
    if (pos_ == kWithin && file_ != nullptr && NeedStraddleSpan(t, file_)) {
      const Span* gap = Straddle(t, file_);
      file_ = t;
      file_iter_ = nullptr;
      pos_ = kAfter;
      return gap;
    }
    if (platform::Error err = SetPosAtFile(t); err) return platform::Unexpected(err);
    SpanResult r = file_iter_->Last();
    if (!r || *r != nullptr) return r;
  }
}

// A span or an error of the current table is returned; an exhausted table moves on.
SpanResult LevelIter::InFile(SpanResult r, bool forward) {
  if (!r || *r != nullptr) return r;
  return forward ? MoveToNextFile() : MoveToPrevFile();
}

SpanResult LevelIter::SeekGE(std::string_view key) {
  const TableMetadata* t = files_.SeekGE(cmp_, key);
  if (t == nullptr) {
    file_ = nullptr;
    file_iter_ = nullptr;
    pos_ = kBefore;
    return nullptr;
  }
  if (key_type_ == manifest::KeyType::kRange && cmp_(key, S(t)) < 0) {
    // The key lies in the gap before t: answer from the metadata without opening t.
    if (const TableMetadata* p = files_.Prev(); p != nullptr) {
      const Span* gap = Straddle(p, t);
      // The Prev above left files_ on p, so p rather than t becomes file_; Next then moves on to t
      // and opens it.
      file_ = p;
      file_iter_ = nullptr;
      pos_ = kAfter;
      return gap;
    }
    // No table precedes t, so there is no gap to return, and the cursor goes back to t to match
    // file_.
    files_.Next();
  }
  if (platform::Error err = SetPosAtFile(t); err) return platform::Unexpected(err);
  return InFile(file_iter_->SeekGE(key), true);
}

SpanResult LevelIter::SeekLT(std::string_view key) {
  const TableMetadata* t = files_.SeekLT(cmp_, key);
  if (t == nullptr) {
    file_ = nullptr;
    file_iter_ = nullptr;
    pos_ = kAfter;
    return nullptr;
  }
  // A key past t's end falls in the gap after t, provided a table follows. The cursor has then
  // moved to n, so file_ is n with kBefore.
  if (key_type_ == manifest::KeyType::kRange && cmp_(L(t), key) < 0) {
    if (const TableMetadata* n = files_.Next(); n != nullptr) {
      const Span* gap = Straddle(t, n);
      file_ = n;
      file_iter_ = nullptr;
      pos_ = kBefore;
      return gap;
    }
    files_.Prev();
  }
  if (platform::Error err = SetPosAtFile(t); err) return platform::Unexpected(err);
  return InFile(file_iter_->SeekLT(key), false);
}

SpanResult LevelIter::First() {
  const TableMetadata* t = files_.First();
  if (t == nullptr) {
    file_ = nullptr;
    file_iter_ = nullptr;
    pos_ = kBefore;
    return nullptr;
  }
  if (platform::Error err = SetPosAtFile(t); err) return platform::Unexpected(err);
  return InFile(file_iter_->First(), true);
}

SpanResult LevelIter::Last() {
  const TableMetadata* t = files_.Last();
  if (t == nullptr) {
    file_ = nullptr;
    file_iter_ = nullptr;
    pos_ = kAfter;
    return nullptr;
  }
  if (platform::Error err = SetPosAtFile(t); err) return platform::Unexpected(err);
  return InFile(file_iter_->Last(), false);
}

SpanResult LevelIter::Next() {
  if (file_ == nullptr) {
    if (pos_ == kAfter) return First();
    return nullptr;
  }
  switch (pos_) {
    case kWithin:
      if (file_iter_ == nullptr) {
        return platform::Unexpected(
            platform::errors::AssertionFailedf("Next after a failed table open"));
      }
      return InFile(file_iter_->Next(), true);
    // The gap before file_ was the last result, so the table itself is entered only now, at its
    // first span.
    case kBefore:
      if (platform::Error err = SetPosAtFile(file_); err) return platform::Unexpected(err);
      return InFile(file_iter_->First(), true);
    case kAfter:
      return MoveToNextFile();
  }
  platform::Panicf("unreachable");
}

SpanResult LevelIter::Prev() {
  if (file_ == nullptr) {
    if (pos_ == kBefore) return Last();
    return nullptr;
  }
  switch (pos_) {
    case kWithin:
      if (file_iter_ == nullptr) {
        return platform::Unexpected(
            platform::errors::AssertionFailedf("Prev after a failed table open"));
      }
      return InFile(file_iter_->Prev(), false);
    case kAfter:
      if (platform::Error err = SetPosAtFile(file_); err) return platform::Unexpected(err);
      return InFile(file_iter_->Last(), false);
    case kBefore:
      return MoveToPrevFile();
  }
  platform::Panicf("unreachable");
}

void LevelIter::SetContext(const base::Context* ctx) {
  ctx_ = ctx;
  // The stored context serves later opens; the cached iterator, current or not, has to be told
  // separately.
  if (last_iter_) last_iter_->SetContext(ctx);
}

void LevelIter::Close() {
  file_ = nullptr;
  file_iter_ = nullptr;
  if (last_iter_) {
    last_iter_->Close();
    last_iter_.reset();
  }
  last_iter_file_ = nullptr;
}

void LevelIter::WrapChildren(const keyspan::WrapFn& wrap) {
  // The cached table iterator is wrapped too, whether or not it is current, so that every open
  // table iterator carries the wrapper.
  if (last_iter_) {
    // wrap takes the iterator over and may return a different one, so a borrowed file_iter_ has to
    // be pointed at the result.
    bool current = file_iter_ == last_iter_.get();
    last_iter_ = wrap(std::move(last_iter_));
    if (current) file_iter_ = last_iter_.get();
  }
  wrap_fn_ = wrap;
}

std::string LevelIter::String() const {
  return level_.String() +
         ": fileNum=" + (file_ != nullptr ? base::String(file_->table_num) : "<nil>");
}

void LevelIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n =
      tp.Child(base::DebugNodeText("keyspanimpl::LevelIter", this) + " " + level_.String());
  if (file_iter_ != nullptr) file_iter_->DebugTree(n);
}

}  // namespace varnel::keyspanimpl
