#include "varnel/sstable/rowblk/index_iter.h"

namespace varnel::sstable::rowblk {

platform::Error IndexIter::Init(const base::Comparer* cmp, std::string_view data,
                                const block::IterTransforms& transforms) {
  h_.Release();
  cmp_ = cmp;
  return iter_.Init(cmp, data, transforms);
}

platform::Error IndexIter::InitHandle(const base::Comparer* cmp, block::BufferHandle h,
                                      const block::IterTransforms& transforms) {
  h_.Release();
  cmp_ = cmp;
  h_ = h;
  if (platform::Error err = iter_.Init(cmp, h_.BlockData(), transforms); err) {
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
