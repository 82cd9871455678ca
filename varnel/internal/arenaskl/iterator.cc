/*
 * Walks the bottom level of a skiplist in both directions and returns entries through one reused
 * key-value pair, so each new result overwrites the last. A move first picks a node, by following
 * a link or by searching down from the upper levels, and then a check for its direction decodes
 * the node and tests one bound. The node where a bound was crossed is remembered until the bounds
 * change. A second, forward-only variant for flushing skips the bound tests.
 */
#include "platform/errors/errors.h"
#include "varnel/internal/arenaskl/skiplist.h"

namespace varnel::arenaskl {

void Iterator::Decode() {
  kv_.k = base::InternalKey{list_->KeyOf(nd_), list_->TrailerOf(nd_)};
  kv_.v = base::InternalValue::MakeInPlace(list_->ValueOf(nd_));
}

base::InternalKV* Iterator::ForwardResult() {
  if (nd_ == list_->tail_ || nd_ == upper_node_) return nullptr;
  Decode();
  // The upper bound is exclusive: with bounds [b, d), key d compares equal and ends the walk,
  // while c is returned.
  if (upper_ && list_->cmp_(*upper_, kv_.k.user_key) <= 0) {
    upper_node_ = nd_;
    return nullptr;
  }
  return &kv_;
}

base::InternalKV* Iterator::BackwardResult() {
  if (nd_ == list_->head_ || nd_ == lower_node_) return nullptr;
  Decode();
  // The lower bound is inclusive: with bounds [b, d), key b compares equal and is returned, while
  // a ends the walk.
  if (lower_ && list_->cmp_(*lower_, kv_.k.user_key) > 0) {
    lower_node_ = nd_;
    return nullptr;
  }
  return &kv_;
}

base::InternalKV* Iterator::First() {
  // Forward moves check only the upper bound, so start at the lower one.
  if (lower_) return SeekGE(*lower_, base::kSeekGEFlagsNone);
  nd_ = list_->NextOf(list_->head_, 0);
  return ForwardResult();
}

base::InternalKV* Iterator::Last() {
  // Backward moves test only the lower bound, so the start must already lie below the upper one.
  if (upper_) return SeekLT(*upper_, base::kSeekLTFlagsNone);
  nd_ = list_->PrevOf(list_->tail_, 0);
  return BackwardResult();
}

base::InternalKV* Iterator::Next() {
  // Past the end stays past the end.
  if (nd_ != list_->tail_) nd_ = list_->NextOf(nd_, 0);
  return ForwardResult();
}

base::InternalKV* Iterator::Prev() {
  if (nd_ != list_->head_) nd_ = list_->PrevOf(nd_, 0);
  return BackwardResult();
}

// The lower bound is not tested here, so the caller must pass a key at or above it. With the
// try-next flag, the key must also not lie before the current position, because stepping only goes
// forward.
base::InternalKV* Iterator::SeekGE(std::string_view key, base::SeekGEFlags flags) {
  // Stepping needs a current entry; from the head (nothing decoded yet) search instead.
  if (flags.TrySeekUsingNext() && nd_ != list_->head_) {
    if (nd_ == list_->tail_ || nd_ == upper_node_) return nullptr;
    bool less = list_->cmp_(kv_.k.user_key, key) < 0;
    // At most five steps are tried: a target five entries ahead is reached by stepping, one six
    // ahead by the full search below. Several entries of one user key each cost a step.
    for (int i = 0; less && i < 5; i++) {
      // Everything passed so far sorts before key, so reaching the end or the upper bound means no
      // match exists within bounds.
      if (Next() == nullptr) return nullptr;
      less = list_->cmp_(kv_.k.user_key, key) < 0;
    }
    if (!less) return &kv_;
  }
  nd_ = list_->SeekForBaseSplice(key).second;
  return ForwardResult();
}

// The prefix is ignored, so the result may be an entry with a different prefix.
base::InternalKV* Iterator::SeekPrefixGE(std::string_view, std::string_view key,
                                         base::SeekGEFlags flags) {
  return SeekGE(key, flags);
}

base::InternalKV* Iterator::NextPrefix(std::string_view succ_key) {
  return SeekGE(succ_key, base::kSeekGEFlagsNone.EnableTrySeekUsingNext());
}

base::InternalKV* Iterator::SeekLT(std::string_view key, base::SeekLTFlags) {
  nd_ = list_->SeekForBaseSplice(key).first;
  return BackwardResult();
}

// The position is kept, but the remembered nodes were judged against the old bounds and would stop
// later moves wrongly. Offset 0 never names a node, so it clears them.
void Iterator::SetBounds(std::optional<std::string_view> lower,
                         std::optional<std::string_view> upper) {
  lower_ = lower;
  upper_ = upper;
  lower_node_ = 0;
  upper_node_ = 0;
}

void Iterator::DebugTree(treeprinter::Node tp) {
  tp.Child(base::DebugNodeText("arenaskl::Iterator", this));
}

platform::Error Iterator::Close() {
  nd_ = list_->head_;
  kv_ = {};
  lower_.reset();
  upper_.reset();
  lower_node_ = 0;
  upper_node_ = 0;
  return {};
}

// Forward only, no bounds: the flush reads every entry once, in order.
class FlushIterator final : public Iterator {
 public:
  explicit FlushIterator(Skiplist* list) : Iterator(list, std::nullopt, std::nullopt) {}

  base::InternalKV* Next() override;
  base::InternalKV* NextPrefix(std::string_view) override {
    platform::ThrowPanic("varnel: NextPrefix unimplemented");
  }
  base::InternalKV* Prev() override { platform::ThrowPanic("varnel: Prev unimplemented"); }
  base::InternalKV* SeekGE(std::string_view, base::SeekGEFlags) override {
    platform::ThrowPanic("varnel: SeekGE unimplemented");
  }
  base::InternalKV* SeekLT(std::string_view, base::SeekLTFlags) override {
    platform::ThrowPanic("varnel: SeekLT unimplemented");
  }
  base::InternalKV* SeekPrefixGE(std::string_view, std::string_view, base::SeekGEFlags) override {
    platform::ThrowPanic("varnel: SeekPrefixGE unimplemented");
  }
  std::string String() override { return "memtable"; }
};

// Without bounds the tail is the only end, so no key is compared. The tail carries no entry and is
// never decoded.
base::InternalKV* FlushIterator::Next() {
  if (nd_ != list_->tail_) nd_ = list_->NextOf(nd_, 0);
  if (nd_ == list_->tail_) return nullptr;
  Decode();
  return &kv_;
}

std::unique_ptr<base::InternalIterator> Skiplist::NewFlushIter() {
  return std::make_unique<FlushIterator>(this);
}

}  // namespace varnel::arenaskl
