// A copy-on-write B-tree of reference-counted items: the tables of one level, or the blob files
// of a version. Clone costs one reference increment; a change copies only the nodes on its path
// (a node shared by more than one holder is never written).
//
// Two counts are kept apart. The atomic `ref` of a node says how many trees and parent nodes
// hold it logically and drives copy-on-write and the release of items. Node memory lives in
// std::shared_ptr, so a node stays readable for as long as an iterator or slice refers to it,
// even after every tree released it.
//
// Thread-safety: one thread at a time changes a tree; others may read, clone or release older
// trees sharing its nodes at the same time. An iterator must not be used across a change of
// its own tree.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel::manifest {

inline constexpr int kBTreeDegree = 16;
inline constexpr int kBTreeMaxItems = 2 * kBTreeDegree - 1;  // 31
inline constexpr int kBTreeMinItems = kBTreeDegree - 1;      // 15

// What a tree needs of its items: references and a text form.
template <class T>
struct BTreeItemTraits;

template <>
struct BTreeItemTraits<TablePtr> {
  static void Ref(const TablePtr& t) { t->Ref(); }
  static void Unref(const TablePtr& t, ObsoleteFilesSet& o) { t->Unref(o); }
  static std::string String(const TablePtr& t) { return t->String(); }
};

template <>
struct BTreeItemTraits<BlobFileMetadata> {
  static void Ref(const BlobFileMetadata& b) { b.Ref(); }
  static void Unref(const BlobFileMetadata& b, ObsoleteFilesSet& o) { b.Unref(o); }
  static std::string String(const BlobFileMetadata& b) { return b.String(); }
};

template <class T>
using BTreeCmp = std::function<int(const T& a, const T& b)>;

template <class T>
class BTree;
template <class T>
class BTreeIterator;

// One annotator's cached aggregate of a node's subtree. A slot keeps its address for the node's
// life; v is replaced, never changed, so a reader may keep using an aggregate it loaded.
struct AnnotationSlot {
  explicit AnnotationSlot(const void* a) : annotator(a) {}
  const void* const annotator;
  std::atomic<std::shared_ptr<const void>> v;
  std::atomic<bool> valid{false};
};

// A stamp unique to one insertion of an item into a tree, larger than every stamp handed out
// before. It travels with the item through splits, merges and copies, so two trees that hold
// the same items in a key range carry the same stamps there, and an item inserted later carries
// a larger stamp than any item that was already in a tree.
uint64_t NextBTreeStamp();

template <class T>
struct BTreeNode {
  using Traits = BTreeItemTraits<T>;
  using Ptr = std::shared_ptr<BTreeNode>;

  std::atomic<int32_t> ref{1};
  int16_t count = 0;
  bool leaf = true;
  int64_t subtree_count = 0;
  std::array<T, kBTreeMaxItems> items{};
  std::array<uint64_t, kBTreeMaxItems> stamps{};
  // Only inner nodes have children.
  std::unique_ptr<std::array<Ptr, kBTreeMaxItems + 1>> children;
  // Annotators' slots; a copy of the node starts with none.
  mutable std::shared_mutex annot_mu;
  mutable std::vector<std::unique_ptr<AnnotationSlot>> annot;

  void InvalidateAnnotations() {
    std::unique_lock lock(annot_mu);
    for (auto& a : annot) a->valid.store(false, std::memory_order_release);
  }

  static Ptr NewLeaf() { return std::make_shared<BTreeNode>(); }
  static Ptr NewInner() {
    Ptr n = std::make_shared<BTreeNode>();
    n->leaf = false;
    n->children = std::make_unique<std::array<Ptr, kBTreeMaxItems + 1>>();
    return n;
  }
  Ptr& child(int i) { return (*children)[i]; }
  const Ptr& child(int i) const { return (*children)[i]; }

  void IncRef() { ref.fetch_add(1, std::memory_order_relaxed); }
  // With contents, the last reference releases the items and children.
  void DecRef(bool contents, ObsoleteFilesSet& obsolete) {
    if (ref.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0 || !contents) return;
    for (int i = 0; i < count; i++) Traits::Unref(items[i], obsolete);
    if (!leaf) {
      for (int i = 0; i <= count; i++) child(i)->DecRef(true, obsolete);
    }
  }

  Ptr Clone() const {
    Ptr c = leaf ? NewLeaf() : NewInner();
    c->count = count;
    c->subtree_count = subtree_count;
    c->items = items;
    c->stamps = stamps;
    for (int i = 0; i < count; i++) Traits::Ref(items[i]);
    if (!leaf) {
      *c->children = *children;
      for (int i = 0; i <= count; i++) c->child(i)->IncRef();
    }
    return c;
  }

  // A node the caller may change: the slot's own node, or a private copy put in its place.
  static BTreeNode* Mut(Ptr* slot) {
    if ((*slot)->ref.load(std::memory_order_acquire) == 1) {
      // Only the thread building a new tree owns a node alone, so no published reader sees
      // its aggregates go stale.
      (*slot)->InvalidateAnnotations();
      return slot->get();
    }
    Ptr c = (*slot)->Clone();
    (*slot)->DecRef(true, AssertNoObsoleteFiles());
    *slot = std::move(c);
    return slot->get();
  }

  std::pair<int, bool> Find(const BTreeCmp<T>& cmp, const T& item) const {
    int lo = 0, hi = count;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      int c = cmp(item, items[mid]);
      if (c == 0) return {mid, true};
      if (c < 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return {lo, false};
  }

  void InsertAt(int i, T item, uint64_t stamp, Ptr c) {
    for (int j = count; j > i; j--) {
      items[j] = std::move(items[j - 1]);
      stamps[j] = stamps[j - 1];
    }
    items[i] = std::move(item);
    stamps[i] = stamp;
    if (!leaf) {
      for (int j = count + 1; j > i + 1; j--) child(j) = std::move(child(j - 1));
      child(i + 1) = std::move(c);
    }
    count++;
  }

  struct Removed {
    T item;
    uint64_t stamp;
    Ptr child;
  };

  Removed RemoveAt(int i) {
    Ptr c;
    if (!leaf) {
      c = std::move(child(i + 1));
      for (int j = i + 1; j < count; j++) child(j) = std::move(child(j + 1));
      child(count).reset();
    }
    count--;
    T out = std::move(items[i]);
    const uint64_t stamp = stamps[i];
    for (int j = i; j < count; j++) {
      items[j] = std::move(items[j + 1]);
      stamps[j] = stamps[j + 1];
    }
    items[count] = T{};
    stamps[count] = 0;
    return {std::move(out), stamp, std::move(c)};
  }

  Removed PopFront() {
    count--;
    Ptr c;
    if (!leaf) {
      c = std::move(child(0));
      for (int j = 0; j <= count; j++) child(j) = std::move(child(j + 1));
      child(count + 1).reset();
    }
    T out = std::move(items[0]);
    const uint64_t stamp = stamps[0];
    for (int j = 0; j < count; j++) {
      items[j] = std::move(items[j + 1]);
      stamps[j] = stamps[j + 1];
    }
    items[count] = T{};
    stamps[count] = 0;
    return {std::move(out), stamp, std::move(c)};
  }

  Removed PopBack() {
    count--;
    T out = std::move(items[count]);
    const uint64_t stamp = stamps[count];
    items[count] = T{};
    stamps[count] = 0;
    Ptr c;
    if (!leaf) c = std::move(child(count + 1));
    return {std::move(out), stamp, std::move(c)};
  }

  void PushFront(T item, uint64_t stamp, Ptr c) {
    if (!leaf) {
      for (int j = count + 1; j > 0; j--) child(j) = std::move(child(j - 1));
      child(0) = std::move(c);
    }
    for (int j = count; j > 0; j--) {
      items[j] = std::move(items[j - 1]);
      stamps[j] = stamps[j - 1];
    }
    items[0] = std::move(item);
    stamps[0] = stamp;
    count++;
  }

  void PushBack(T item, uint64_t stamp, Ptr c) {
    items[count] = std::move(item);
    stamps[count] = stamp;
    if (!leaf) child(count + 1) = std::move(c);
    count++;
  }

  // Moves items after i (and their children) to a new right sibling; returns item i.
  Removed Split(int i) {
    T out = std::move(items[i]);
    const uint64_t stamp = stamps[i];
    Ptr next = leaf ? NewLeaf() : NewInner();
    next->count = int16_t(count - i - 1);
    for (int j = i + 1; j < count; j++) {
      next->items[j - i - 1] = std::move(items[j]);
      next->stamps[j - i - 1] = stamps[j];
      items[j] = T{};
      stamps[j] = 0;
    }
    items[i] = T{};
    stamps[i] = 0;
    if (!leaf) {
      int64_t moved = 0;
      for (int j = i + 1; j <= count; j++) {
        moved += child(j)->subtree_count;
        next->child(j - i - 1) = std::move(child(j));
      }
      subtree_count -= moved;
      next->subtree_count += moved;
    }
    count = int16_t(i);
    subtree_count -= next->count + 1;
    next->subtree_count += next->count;
    return {std::move(out), stamp, std::move(next)};
  }

  Error Insert(const T& item, uint64_t stamp, const BTreeCmp<T>& cmp) {
    auto [i, found] = Find(cmp, item);
    if (found) {
      return platform::errors::Newf("files %s and %s collided on sort keys",
                                    Traits::String(item).c_str(), Traits::String(items[i]).c_str());
    }
    if (leaf) {
      InsertAt(i, item, stamp, nullptr);
      subtree_count++;
      return {};
    }
    if (child(i)->count >= kBTreeMaxItems) {
      auto [m, m_stamp, right] = Mut(&child(i))->Split(kBTreeMaxItems / 2);
      InsertAt(i, std::move(m), m_stamp, std::move(right));
      int c = cmp(item, items[i]);
      if (c > 0) {
        i++;
      } else if (c == 0) {
        return platform::errors::Newf("metadatas %s and %s collided on keys",
                                      Traits::String(item).c_str(),
                                      Traits::String(items[i]).c_str());
      }
    }
    Error err = Mut(&child(i))->Insert(item, stamp, cmp);
    if (!err) subtree_count++;
    return err;
  }

  std::pair<T, bool> Remove(const BTreeCmp<T>& cmp, const T& item) {
    for (;;) {
      auto [i, found] = Find(cmp, item);
      if (leaf) {
        if (!found) return {T{}, false};
        Removed r = RemoveAt(i);
        subtree_count--;
        return {std::move(r.item), true};
      }
      if (child(i)->count <= kBTreeMinItems) {
        RebalanceOrMerge(i);
        continue;
      }
      BTreeNode* c = Mut(&child(i));
      if (found) {
        T out = std::move(items[i]);
        std::tie(items[i], stamps[i]) = c->RemoveMax();
        subtree_count--;
        return {std::move(out), true};
      }
      auto r = c->Remove(cmp, item);
      if (r.second) subtree_count--;
      return r;
    }
  }

  std::pair<T, uint64_t> RemoveMax() {
    BTreeNode* n = this;
    for (;;) {
      if (n->leaf) {
        n->count--;
        n->subtree_count--;
        T out = std::move(n->items[n->count]);
        const uint64_t stamp = n->stamps[n->count];
        n->items[n->count] = T{};
        n->stamps[n->count] = 0;
        return {std::move(out), stamp};
      }
      BTreeNode* c = Mut(&n->child(n->count));
      if (c->count <= kBTreeMinItems) {
        n->RebalanceOrMerge(n->count);
        continue;
      }
      n->subtree_count--;
      n = c;
    }
  }

  void RebalanceOrMerge(int i) {
    if (i > 0 && child(i - 1)->count > kBTreeMinItems) {
      BTreeNode* left = Mut(&child(i - 1));
      BTreeNode* c = Mut(&child(i));
      auto [x, x_stamp, g] = left->PopBack();
      c->PushFront(std::move(items[i - 1]), stamps[i - 1], g);
      items[i - 1] = std::move(x);
      stamps[i - 1] = x_stamp;
      c->subtree_count++;
      left->subtree_count--;
      if (g) {
        c->subtree_count += g->subtree_count;
        left->subtree_count -= g->subtree_count;
      }
      return;
    }
    if (i < count && child(i + 1)->count > kBTreeMinItems) {
      BTreeNode* right = Mut(&child(i + 1));
      BTreeNode* c = Mut(&child(i));
      auto [x, x_stamp, g] = right->PopFront();
      c->PushBack(std::move(items[i]), stamps[i], g);
      c->subtree_count++;
      right->subtree_count--;
      if (g) {
        c->subtree_count += g->subtree_count;
        right->subtree_count -= g->subtree_count;
      }
      items[i] = std::move(x);
      stamps[i] = x_stamp;
      return;
    }
    if (i >= count) i = count - 1;
    BTreeNode* c = Mut(&child(i));
    Mut(&child(i + 1));
    auto [m, m_stamp, right] = RemoveAt(i);
    c->items[c->count] = std::move(m);
    c->stamps[c->count] = m_stamp;
    for (int j = 0; j < right->count; j++) {
      c->items[c->count + 1 + j] = right->items[j];
      c->stamps[c->count + 1 + j] = right->stamps[j];
    }
    if (!c->leaf) {
      for (int j = 0; j <= right->count; j++) c->child(c->count + 1 + j) = right->child(j);
    }
    c->count += right->count + 1;
    c->subtree_count += right->subtree_count + 1;
    // The right node's items and children now belong to c: its references move with them.
    right->DecRef(false, AssertNoObsoleteFiles());
  }

  void WriteString(std::string* b) const {
    if (leaf) {
      for (int i = 0; i < count; i++) {
        if (i > 0) *b += ",";
        *b += Traits::String(items[i]);
      }
      return;
    }
    for (int i = 0; i <= count; i++) {
      *b += "(";
      child(i)->WriteString(b);
      *b += ")";
      if (i < count) *b += Traits::String(items[i]);
    }
  }
};

// A cursor over one tree. A plain value: copies move independently. It keeps the tree's nodes
// readable but holds no logical references.
template <class T>
class BTreeIterator {
 public:
  using Node = BTreeNode<T>;
  static constexpr int kMaxDepth = 12;
  struct Frame {
    Node* n = nullptr;
    int16_t pos = 0;
  };

  BTreeIterator() = default;
  BTreeIterator(std::shared_ptr<Node> root, const BTreeCmp<T>* cmp)
      : r_(std::move(root)), n_(r_.get()), cmp_(cmp) {}

  bool HasRoot() const { return r_ != nullptr; }
  const Node* root() const { return r_.get(); }
  Node* node() const { return n_; }
  int pos() const { return pos_; }
  bool Valid() const { return r_ != nullptr && pos_ >= 0 && pos_ < n_->count; }
  const T& Cur() const { return n_->items[pos_]; }

  void Reset() {
    n_ = r_.get();
    pos_ = -1;
    depth_ = 0;
  }
  void Descend(Node* n, int i) {
    if (depth_ == kMaxDepth) platform::ThrowPanic("varnel: btree too deep");
    stack_[depth_++] = Frame{n, int16_t(i)};
    n_ = n->child(i).get();
    pos_ = 0;
  }
  void Ascend() {
    Frame f = stack_[--depth_];
    n_ = f.n;
    pos_ = f.pos;
  }
  void First() {
    Reset();
    if (!r_) return;
    while (!n_->leaf) Descend(n_, 0);
    pos_ = 0;
  }
  void Last() {
    Reset();
    if (!r_) return;
    while (!n_->leaf) Descend(n_, n_->count);
    pos_ = int16_t(n_->count - 1);
  }
  void Next() {
    if (!r_) return;
    if (n_->leaf) {
      if (pos_ < n_->count) pos_++;
      if (pos_ < n_->count) return;
      while (depth_ > 0 && pos_ >= n_->count) Ascend();
      return;
    }
    Descend(n_, pos_ + 1);
    while (!n_->leaf) Descend(n_, 0);
    pos_ = 0;
  }
  void Prev() {
    if (!r_) return;
    if (n_->leaf) {
      pos_--;
      if (pos_ >= 0) return;
      while (depth_ > 0 && pos_ < 0) {
        Ascend();
        pos_--;
      }
      return;
    }
    Descend(n_, pos_);
    while (!n_->leaf) Descend(n_, n_->count);
    pos_ = int16_t(n_->count - 1);
  }
  // Rests on the item that compares equal, or where it would go.
  bool Find(const T& item) {
    Reset();
    if (!r_) return false;
    for (;;) {
      auto [i, found] = n_->Find(*cmp_, item);
      pos_ = int16_t(i);
      if (found) return true;
      if (n_->leaf) return false;
      Descend(n_, i);
    }
  }
  // Positions on the first item the test does not move past; the test must be false, then
  // true, at most once along the tree's order.
  template <class MovePast>
  void SeekWith(const MovePast& move_past) {
    Reset();
    if (!r_) return;
    for (;;) {
      int lo = 0, hi = n_->count;
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (move_past(n_->items[mid])) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      pos_ = int16_t(lo);
      if (n_->leaf) break;
      Descend(n_, lo);
    }
    if (pos_ == n_->count) Next();
  }
  // Items before the current position in the whole tree.
  int64_t CountLeft() const {
    if (!r_) return 0;
    int64_t n = 0;
    for (int f = 0; f < depth_; f++) {
      n += stack_[f].pos;
      for (int j = 0; j < stack_[f].pos; j++) n += stack_[f].n->child(j)->subtree_count;
    }
    n += pos_;
    if (!n_->leaf) {
      for (int j = 0; j <= pos_ && j <= n_->count; j++) n += n_->child(j)->subtree_count;
    }
    return n;
  }
  int depth() const { return depth_; }
  std::pair<Frame, bool> Nth(int i) const {
    if (i < depth_) return {stack_[i], true};
    return {Frame{}, false};
  }
  std::string String() const;

 private:
  std::shared_ptr<Node> r_;
  Node* n_ = nullptr;
  int16_t pos_ = -1;
  const BTreeCmp<T>* cmp_ = nullptr;
  int16_t depth_ = 0;
  std::array<Frame, kMaxDepth> stack_{};
};

// Orders two iterators over one tree by position.
template <class T>
int CmpIter(const BTreeIterator<T>& a, const BTreeIterator<T>& b) {
  if (a.root() != b.root()) platform::ThrowPanic("compared iterators from different btrees");
  int i = 0;
  for (;; i++) {
    auto [fa, oka] = a.Nth(i);
    auto [fb, okb] = b.Nth(i);
    if (!oka || !okb) break;
    if (fa.n != fb.n) platform::ThrowPanic("nonmatching nodes during btree iterator comparison");
    if (fa.pos != fb.pos) return fa.pos < fb.pos ? -1 : 1;
  }
  auto [fa, a_has] = a.Nth(i);
  auto [fb, b_has] = b.Nth(i);
  if (a_has && b_has) platform::ThrowPanic("expected one or more stacks to have been exhausted");
  auto* an = a_has ? fa.n : a.node();
  int apos = a_has ? fa.pos : a.pos();
  auto* bn = b_has ? fb.n : b.node();
  int bpos = b_has ? fb.pos : b.pos();
  if (an != bn) platform::ThrowPanic("nonmatching nodes during btree iterator comparison");
  if (apos != bpos) return apos < bpos ? -1 : 1;
  if (a_has) return -1;
  if (b_has) return 1;
  return 0;
}

template <class T>
std::string BTreeIterator<T>::String() const {
  std::string s;
  if (!r_) return platform::errors::Format("<nil>: %02d", pos_);
  for (int f = 0; f < depth_; f++) {
    s += platform::errors::Format("%p: %02d/%02d\n", (void*)stack_[f].n, stack_[f].pos,
                                  stack_[f].n->count);
  }
  s += platform::errors::Format("%p: %02d/%02d", (void*)n_, pos_, n_->count);
  return s;
}

template <class T>
class BTree {
 public:
  using Node = BTreeNode<T>;
  using Traits = BTreeItemTraits<T>;

  BTree() = default;
  explicit BTree(BTreeCmp<T> cmp) : cmp_(std::make_shared<BTreeCmp<T>>(std::move(cmp))) {}

  // Takes a reference on the item, which stays taken when the insertion fails.
  Error Insert(const T& item) {
    if (!root_) root_ = Node::NewLeaf();
    if (root_->count >= kBTreeMaxItems) {
      auto [m, m_stamp, right] = Node::Mut(&root_)->Split(kBTreeMaxItems / 2);
      auto nr = Node::NewInner();
      nr->count = 1;
      nr->items[0] = std::move(m);
      nr->stamps[0] = m_stamp;
      nr->subtree_count = root_->subtree_count + right->subtree_count + 1;
      nr->child(0) = std::move(root_);
      nr->child(1) = std::move(right);
      root_ = std::move(nr);
    }
    Traits::Ref(item);
    return Node::Mut(&root_)->Insert(item, NextBTreeStamp(), *cmp_);
  }

  // Removes the equal item and drops the tree's reference on it.
  void Delete(const T& item, ObsoleteFilesSet& obsolete) {
    if (!root_ || root_->count == 0) return;
    auto [out, found] = Node::Mut(&root_)->Remove(*cmp_, item);
    if (found) Traits::Unref(out, obsolete);
    if (root_->count == 0) {
      std::shared_ptr<Node> old = root_;
      if (old->leaf) {
        root_.reset();
      } else {
        root_ = old->child(0);
      }
      old->DecRef(false, AssertNoObsoleteFiles());
    }
  }

  BTree Clone() const {
    BTree t;
    t.root_ = root_;
    t.cmp_ = cmp_;
    if (root_) root_->IncRef();
    return t;
  }

  void Release(ObsoleteFilesSet& obsolete) {
    if (root_) root_->DecRef(true, obsolete);
    root_.reset();
  }

  int64_t Count() const { return root_ ? root_->subtree_count : 0; }
  BTreeIterator<T> Iter() const { return BTreeIterator<T>(root_, cmp_.get()); }
  // Hands the items in order to fn until it returns false.
  template <class Fn>
  void All(const Fn& fn) const {
    BTreeIterator<T> it = Iter();
    for (it.First(); it.Valid(); it.Next()) {
      if (!fn(it.Cur())) return;
    }
  }
  std::string String() const {
    if (!root_ || root_->subtree_count == 0) return ";";
    std::string s;
    root_->WriteString(&s);
    return s;
  }
  const std::shared_ptr<Node>& root() const { return root_; }
  const BTreeCmp<T>& cmp() const { return *cmp_; }

 private:
  std::shared_ptr<Node> root_;
  std::shared_ptr<BTreeCmp<T>> cmp_;
};

// Inserts the items in order; a collision is a broken invariant.
template <class T>
BTree<T> MakeBTree(BTreeCmp<T> cmp, const std::vector<T>& items) {
  BTree<T> t(std::move(cmp));
  for (const T& item : items) {
    if (Error err = t.Insert(item); err) platform::ThrowPanic(err.Message());
  }
  return t;
}

inline BTreeCmp<TablePtr> BTreeCmpSeqNum() {
  return [](const TablePtr& a, const TablePtr& b) { return a->CmpSeqNum(*b); };
}
inline BTreeCmp<TablePtr> BTreeCmpSmallestKey(base::Compare cmp) {
  return [cmp = std::move(cmp)](const TablePtr& a, const TablePtr& b) {
    return a->CmpSmallestKey(*b, cmp);
  };
}
inline BTreeCmp<BlobFileMetadata> BTreeCmpBlobFileID() {
  return [](const BlobFileMetadata& a, const BlobFileMetadata& b) {
    uint64_t x = uint64_t(a.file_id), y = uint64_t(b.file_id);
    return x < y ? -1 : x > y ? 1 : 0;
  };
}

}  // namespace varnel::manifest
