// Point reads. A get iterator visits a read's sources one at a time, newest first (a batch, the
// memtables, the L0 sub-levels, levels 1 to 6), opens in each level at most the one table whose
// bounds hold the key, and stops descending once a visible range deletion covers the key. The
// user iterator above it resolves deletions and merges as for a scan.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/error_iter.h"
#include "varnel/file_cache.h"
#include "varnel/flushable.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/key_buf.h"
#include "varnel/internal/base/merger.h"
#include "varnel/internal/base/recycled.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/iterator.h"

namespace varnel {

class Batch;

// What one point read reads. The batch, the list of memtables (oldest first) and the version
// must stay alive until the read's closer is closed; the caller's read state keeps the last two.
struct GetSources {
  const base::Comparer* comparer = nullptr;
  const base::Merger* merger = nullptr;  // nullptr: the default merger
  TableNewIters new_iters;
  base::SeqNum seq_num = 0;  // the read's sequence number
  Batch* batch = nullptr;    // an indexed batch read first, every record visible; may be null
  std::span<const std::shared_ptr<FlushableEntry>> mem;
  const manifest::Version* version = nullptr;  // may be null: memtables only
  base::Logger* logger = nullptr;
  // Fetches the values the version's tables keep in blob files; may be null.
  base::ValueFetcher* blob_value_fetcher = nullptr;
  // The read state's pinned table readers, which FastPointGet uses and adds to; may be null.
  TablePins* pins = nullptr;
};

// One user key's sources as an internal iterator. Only First and Next position it.
class GetIter final : public base::TopLevelIterator {
 public:
  GetIter(GetSources sources, std::string_view key);
  GetIter(const GetIter&) = delete;
  GetIter& operator=(const GetIter&) = delete;
  ~GetIter() override;

  platform::Error Close() override;
  void DebugTree(treeprinter::Node tp) override;
  platform::Error Error() override { return err_; }
  base::InternalKV* First() override { return Next(); }
  base::InternalKV* Last() override;
  base::InternalKV* Next() override;
  base::InternalKV* NextPrefix(std::string_view) override;
  base::InternalKV* Prev() override;
  base::InternalKV* SeekGE(std::string_view, base::SeekGEFlags) override;
  base::InternalKV* SeekLT(std::string_view, base::SeekLTFlags) override;
  base::InternalKV* SeekPrefixGE(std::string_view, std::string_view, base::SeekGEFlags) override;
  base::InternalKV* SeekPrefixGEStrict(std::string_view, std::string_view,
                                       base::SeekGEFlags) override;
  void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) override;
  void SetContext(const base::Context*) override {}
  std::string String() override;

 private:
  bool InitializeNextIterator();
  // The table of one layer that may hold the key, as its iterators.
  platform::Result<IterSet> OpenLayer(manifest::LevelIterator files, manifest::Layer layer);
  // Notes whether a visible deletion covers the key; closes spans.
  bool MaybeSetTombstone(keyspan::FragmentIterator* spans);
  void SetErr(platform::Error err) {
    if (!err_) err_ = std::move(err);
  }
  platform::Error CloseSource();

  GetSources src_;
  base::KeyBuf key_buf_;
  std::string_view key_;  // views key_buf_
  std::string_view prefix_;
  IterOptions iter_opts_;
  // The current source: owned, or borrowed (the empty iterator).
  std::unique_ptr<base::InternalIterator> owned_;
  base::InternalIterator* iter_ = nullptr;
  size_t l0_left_ = 0;  // L0 sub-levels still to visit: those below this index
  int level_ = 0;
  base::InternalKV* iter_kv_ = nullptr;
  bool tombstoned_ = false;
  base::SeqNum tombstoned_seq_num_ = 0;
  platform::Error err_;
  bool closed_ = false;
};

// The newest visible value of key. The value stays valid until *closer is closed; closing it
// returns an error the read met after producing the value. A missing key is the not-found
// error; a value that cannot be fetched is that error, never an empty value.
// The first entry of a point read's iterator as PointGet returns it: on success *closer
// holds it; otherwise it is closed.
platform::Result<std::string_view> GetFromIter(std::unique_ptr<Iterator> it,
                                               std::unique_ptr<Iterator>* closer);

platform::Result<std::string_view> PointGet(GetSources sources, std::string_view key,
                                            std::unique_ptr<Iterator>* closer);

// What a point read settled without building iterators.
enum class FastGetResult : uint8_t {
  kFound,
  kNotFound,
  // Left to the iterators: a merge, a value kept apart from its key, a table the lookup does
  // not serve, or entries of the key that may cross a block.
  kFallback,
};

// A point read of sources (without a batch) as GetIter walks them, newest first, stopping below
// a visible covering range deletion, with each table looked up through fc->PointGet instead of
// its iterators. A found value is copied into *value. Errors are those the iterators meet.
platform::Result<FastGetResult> FastPointGet(const GetSources& sources, FileCacheHandle* fc,
                                             std::string_view key, std::string* value);

// The stack of a point read's closer when the value was copied out: it holds the bytes.
class ValueCloserStack final : public IterStack, public base::Recycled<ValueCloserStack> {
 public:
  // Gives the value's room back to the thread for its next read.
  ~ValueCloserStack() override {
    std::string& s = Room();
    if (base::kPoolFreedMemory && value.capacity() > s.capacity() && value.capacity() <= kKeep) {
      s.swap(value);
    }
  }
  base::InternalIterator* Top() override { return &empty_; }
  std::string value;

  // Where a thread's point read copies a value before it knows whether it found one: a closer
  // takes it over (value.swap) and gives the room back when it goes, so that a read neither
  // allocates for its value nor makes a closer for a miss.
  static std::string& Room() {
    static thread_local std::string s;
    return s;
  }

 private:
  // The largest room a thread keeps between its reads.
  static constexpr size_t kKeep = 16 << 10;
  ErrorIter empty_;
};

// The closer of a read settled by FastPointGet, holding stack (and so the value).
std::unique_ptr<Iterator> NewValueCloser(std::unique_ptr<ValueCloserStack> stack);

}  // namespace varnel
