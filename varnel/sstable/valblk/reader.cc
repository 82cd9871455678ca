/*
 * Turns stored value handles into lazy values and loads the blocks behind them when a value is
 * fetched. The reader decodes the length up front and leaves the block number and offset in the
 * lazy value; the fetcher later finds the block through the index and cuts the value out. The
 * fetcher caches the index and one value block while the iterator is open. After Close it borrows
 * a reader for each fetch and copies the value out, since no block is then kept.
 */
#include "varnel/sstable/valblk/reader.h"

#include "varnel/internal/base/error.h"

namespace varnel::sstable::valblk {

namespace {

// The fetcher of lazy values whose stored handle does not decode.
class BadHandleFetcher final : public base::ValueFetcher {
 public:
  platform::Result<base::FetchedValue> FetchHandle(const base::Context*, std::string_view handle,
                                                   base::BlobFileID, uint32_t,
                                                   std::string*) override {
    return platform::Unexpected(
        base::CorruptionErrorf("invalid value handle of %zu bytes", handle.size()));
  }
};

}  // namespace

class ValueBlockFetcher final : public base::ValueFetcher {
 public:
  ValueBlockFetcher(IteratorBlockReader* bp_open, ReaderProvider* rp, IndexHandle vbih,
                    base::InternalIteratorStats* stats)
      : bp_open_(bp_open), rp_(rp), vbih_(vbih), stats_(stats) {}
  ~ValueBlockFetcher() override { ReleaseBlocks(); }

  platform::Result<base::FetchedValue> FetchHandle(const base::Context*, std::string_view handle,
                                                   base::BlobFileID, uint32_t value_len,
                                                   std::string* buf) override {
    // While open, the result is a view into value_cache_ and buf stays untouched; fetching from
    // another value block, or closing, ends the view's life.
    if (!closed_) {
      auto v = GetValue(handle, value_len,
                        [this](block::Handle h) { return bp_open_->ReadValueBlock(h, stats_); });
      if (!v) return platform::Unexpected(v.error());
      return base::FetchedValue{*v, false};
    }
    auto r = rp_->GetReader(nullptr);
    if (!r) return platform::Unexpected(r.error());
    ExternalBlockReader* ext = *r;
    base::InternalIteratorStats* const saved = stats_;
    stats_ = nullptr;  // fetches after close are not the iterator's
    auto v = GetValue(handle, value_len,
                      [ext](block::Handle h) { return ext->ReadValueBlockExternal(nullptr, h); });
    stats_ = saved;
    platform::Result<base::FetchedValue> out =
        v ? platform::Result<base::FetchedValue>(base::FetchedValue{})
          : platform::Unexpected(v.error());
    // The order matters: v points into value_cache_, so it is copied to buf before the blocks are
    // released, and they are released before the reader they came from is closed. A failed
    // GetValue takes the same cleanup.
    if (v) {
      buf->assign(*v);
      *out = base::FetchedValue{*buf, true};
    }
    ReleaseBlocks();
    rp_->Close();
    return out;
  }

  void CloseFetcher() {
    ReleaseBlocks();
    closed_ = true;
    bp_open_ = nullptr;
  }

  base::LazyFetcher lazy_fetcher;

 private:
  // Shared by both modes, which differ just in the read callback. The handle is decoded first, so
  // a damaged one costs no block read.
  template <typename Read>
  platform::Result<std::string_view> GetValue(std::string_view handle, uint32_t n, Read read) {
    auto h = DecodeRemainingHandle(handle);
    if (!h) return platform::Unexpected(h.error());
    if (!vbi_cache_.Valid()) {
      auto b = read(vbih_.handle);
      if (!b) return platform::Unexpected(b.error());
      vbi_cache_ = *b;
    }
    // value_block_num_ starts at 0, so without the Valid test a first request for block 0 would
    // match an empty cache.
    if (!value_cache_.Valid() || value_block_num_ != h->block_num) {
      auto bh = DecodeBlockHandleFromIndex(vbi_cache_.BlockData(), h->block_num, vbih_);
      if (!bh) return platform::Unexpected(bh.error());
      auto b = read(*bh);
      if (!b) return platform::Unexpected(b.error());
      // The old block is dropped once the new one has been read, so a failed read leaves the cache
      // and its number in agreement.
      value_cache_.Release();
      value_cache_ = *b;
      value_block_num_ = h->block_num;
    }
    const std::string_view vb = value_cache_.BlockData();
    // Summed in 64 bits: offset 4294967290 plus 10 would wrap to 4 in 32 bits and pass the check.
    if (uint64_t{h->offset_in_block} + n > vb.size()) {
      return platform::Unexpected(base::CorruptionErrorf(
          "value of %u bytes at offset %u runs past value block %u of %zu bytes", n,
          h->offset_in_block, h->block_num, vb.size()));
    }
    if (stats_ != nullptr) stats_->separated_point_value.value_bytes_fetched += n;
    return vb.substr(h->offset_in_block, n);
  }

  void ReleaseBlocks() {
    vbi_cache_.Release();
    value_cache_.Release();
  }

  IteratorBlockReader* bp_open_;
  ReaderProvider* rp_;
  IndexHandle vbih_;
  base::InternalIteratorStats* stats_;
  block::BufferHandle vbi_cache_;
  uint32_t value_block_num_ = 0;
  block::BufferHandle value_cache_;
  bool closed_ = false;
};

Reader::Reader(IteratorBlockReader* bp_open, ReaderProvider* rp, IndexHandle vbih,
               base::InternalIteratorStats* stats)
    : bp_open_(bp_open), rp_(rp), vbih_(vbih), stats_(stats) {
  static BadHandleFetcher bad;
  bad_handle_fetcher_.fetcher = &bad;
}

// Defined here, where ValueBlockFetcher is complete, as the unique_ptr needs to delete it.
Reader::~Reader() = default;

base::InternalValue Reader::GetInternalValueForPrefixAndValueHandle(std::string_view handle) {
  if (fetcher_ == nullptr) {
    fetcher_ = std::make_unique<ValueBlockFetcher>(bp_open_, rp_, vbih_, stats_);
  }
  // The empty case is split off because substr(1) throws on an empty view.
  auto len = handle.empty() ? platform::Result<std::pair<uint32_t, std::string_view>>(
                                  platform::Unexpected(base::CorruptionErrorf("empty handle")))
                            : DecodeLenFromHandle(handle.substr(1));
  // This function has no error result, so a bad length surfaces later, when the value is fetched.
  if (!len) return base::InternalValue(base::LazyValue{handle, &bad_handle_fetcher_});
  // A single LazyFetcher is overwritten on each call, which is why an earlier lazy value stops
  // being usable.
  base::LazyFetcher& lf = fetcher_->lazy_fetcher;
  lf.fetcher = fetcher_.get();
  // The attribute is the low three bits of the prefix byte: 0x2d gives 5.
  lf.attribute = {len->first, static_cast<base::ShortAttribute>(handle[0] & 7)};
  lf.blob_file_id = base::BlobFileID{0};
  if (stats_ != nullptr) {
    stats_->separated_point_value.count++;
    stats_->separated_point_value.value_bytes += len->first;
  }
  return base::InternalValue(base::LazyValue{len->second, &lf});
}

void Reader::Close() {
  bp_open_ = nullptr;
  if (fetcher_ != nullptr) fetcher_->CloseFetcher();
}

}  // namespace varnel::sstable::valblk
