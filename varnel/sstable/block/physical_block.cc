#include "varnel/sstable/block/physical_block.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace varnel::sstable::block {

PhysicalBlock PhysicalBlock::Clone() const {
  PhysicalBlock c;
  c.owned_ = std::make_unique<char[]>(data_.size() == 0 ? 1 : data_.size());
  if (!data_.empty()) std::memcpy(c.owned_.get(), data_.data(), data_.size());
  c.data_ = std::string_view(c.owned_.get(), data_.size());
  c.trailer_ = trailer_;
  return c;
}

PhysicalBlock PhysicalBlock::CloneWithByteAlloc(bytealloc::A* alloc) const {
  return PhysicalBlock(alloc->Copy(data_), trailer_);
}

namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<TempBuffer>> free;
};

Pool& ThePool() {
  static Pool* p = new Pool();
  return *p;
}

// Bounds what an idle pool may pin: beyond this many buffers, released ones are freed.
constexpr size_t kMaxPooled = 64;

}  // namespace

std::unique_ptr<TempBuffer> TempBuffer::Take() {
  Pool& p = ThePool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.free.empty()) {
      auto b = std::move(p.free.back());
      p.free.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<TempBuffer>();
  b->b_.reserve(kInitialCapacity);
  return b;
}

void TempBuffer::Release(std::unique_ptr<TempBuffer> b) {
  if (b == nullptr || b->b_.capacity() == 0 || b->b_.size() >= kMaxRetainedLen) return;
  b->b_.clear();
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  if (p.free.size() < kMaxPooled) p.free.push_back(std::move(b));
}

size_t TempBuffer::PooledForTesting() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  return p.free.size();
}

}  // namespace varnel::sstable::block
