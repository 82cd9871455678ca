#include "varnel/sstable/rowblk/index_iter.h"

namespace varnel::sstable::rowblk {

namespace {

// Separators carry no value prefix and no obsolete bit, and sequence numbers matter for points
// only: of the transforms, the synthetic prefix and suffix apply.
block::IterTransforms ForIndex(const block::IterTransforms& transforms) {
  block::IterTransforms t = transforms;
  t.hide_obsolete_points = false;
  t.synthetic_seq_num = 0;
  return t;
}

}  // namespace

platform::Error IndexIter::Init(const base::Comparer* cmp, std::string_view data,
                                const block::IterTransforms& transforms) {
  h_.Release();
  cmp_ = cmp;
  return iter_.Init(cmp, data, ForIndex(transforms));
}

platform::Error IndexIter::InitHandle(const base::Comparer* cmp, block::BufferHandle h,
                                      const block::IterTransforms& transforms) {
  h_.Release();
  cmp_ = cmp;
  h_ = h;
  if (platform::Error err = iter_.Init(cmp, h_.BlockData(), ForIndex(transforms)); err) {
    h_.Release();
    return err;
  }
  return {};
}

platform::Error IndexIter::Close() {
  h_.Release();
  return iter_.Close();
}

}  // namespace varnel::sstable::rowblk
