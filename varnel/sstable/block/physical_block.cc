/*
 * Copies physical blocks out of borrowed buffers, and recycles temporary buffers through one
 * process-wide free list.
 */
#include "varnel/sstable/block/physical_block.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sync/free_list.h"

namespace varnel::sstable::block {

PhysicalBlock PhysicalBlock::Clone() const {
  PhysicalBlock c;
  c.owned_ = std::make_unique<char[]>(data_.size() == 0 ? 1 : data_.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data_.empty()) std::memcpy(c.owned_.get(), data_.data(), data_.size());
  c.data_ = std::string_view(c.owned_.get(), data_.size());
  c.trailer_ = trailer_;
  return c;
}

PhysicalBlock PhysicalBlock::CloneWithByteAlloc(bytealloc::A* alloc) const {
  return PhysicalBlock(alloc->Copy(data_), trailer_);
}

namespace {

// Bounds what an idle pool may pin: beyond this many buffers, released ones are freed.
using Pool = platform::sync::FreeList<TempBuffer, 64>;

Pool& ThePool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

std::unique_ptr<TempBuffer> TempBuffer::Take() {
  if (TempBuffer* b = ThePool().Take()) return std::unique_ptr<TempBuffer>(b);
  auto b = std::make_unique<TempBuffer>();
  b->b_.reserve(kInitialCapacity);
  return b;
}

void TempBuffer::Release(std::unique_ptr<TempBuffer> b) {
  // The length is tested before clear sets it to zero.
  if (b == nullptr || b->b_.capacity() == 0 || b->b_.size() >= kMaxRetainedLen) return;
  b->b_.clear();
  // Ownership is given up only once the pool has accepted the buffer; if Put refuses, b still owns
  // it and frees it on return.
  if (ThePool().Put(b.get())) (void)b.release();
}

size_t TempBuffer::PooledForTesting() { return ThePool().Size(); }

}  // namespace varnel::sstable::block
