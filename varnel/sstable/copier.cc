/*
 * Builds a new table from the data blocks of an open one that a key span reaches, moving the
 * blocks whole. Control runs from CopySpan, which closes the input, to CopyOpenSpan, which picks
 * between a byte copy of the file and a block copy under a raw writer. CopyBlocks then carries
 * over the filter and properties, collects the span's index entries and feeds the blocks to the
 * writer in file order. Ownership of the output moves down with the calls: at a failure the holder
 * aborts it or drops the writer that took it.
 */
#include "varnel/sstable/copier.h"

#include <string>
#include <vector>

#include "platform/defer/defer.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/bytealloc/bytealloc.h"
#include "varnel/sstable/block_iters.h"
#include "varnel/sstable/writer.h"

namespace varnel::sstable {

namespace {

using platform::Error;
using platform::Result;
using platform::Unexpected;

constexpr objstorage::ReadBeforeSize kCopyReadBeforeSize = 512 << 10;

// Hands out the source table's filter block unchanged: the copy holds a subset of its keys, so
// the filter never rules out a copied key.
class CopyFilterWriter final : public FilterWriter {
 public:
  CopyFilterWriter(std::string meta_name, std::string policy_name, std::string data)
      : meta_name_(std::move(meta_name)),
        policy_name_(std::move(policy_name)),
        data_(std::move(data)) {}
  void AddKey(std::string_view) override { platform::Panicf("unimplemented"); }
  Result<std::string_view> Finish() override { return std::string_view(data_); }
  std::string MetaName() const override { return meta_name_; }
  std::string PolicyName() const override { return policy_name_; }

 private:
  std::string meta_name_;
  std::string policy_name_;
  std::string data_;
};

// The index entries and the arena their bytes live in.
struct IndexEntries {
  // The sep and props of an entry are views into arena, so the two members must live and die
  // together.
  std::vector<IndexEntry> entries;
  bytealloc::A arena;
};

template <typename I>
Error AppendEntry(I* it, IndexEntries* out) {
  auto bhp = it->BlockHandleWithProperties();
  if (!bhp) return bhp.error();
  IndexEntry e;
  // The entry is used after the iterator is closed, so the separator and the property bytes are
  // copied into the arena.
  e.sep = out->arena.Copy(it->Separator());
  e.bh.handle = bhp->handle;
  e.bh.props = out->arena.Copy(bhp->props);
  out->entries.push_back(e);
  return {};
}

// Every data block from the first whose separator is >= start through the first whose
// separator is >= end (or the last block), in file order.
template <typename I>
Error IntersectingIndexEntries(base::Context* ctx, Reader* r, objstorage::ReadHandle* rh,
                               std::string_view top_index, uint64_t expected,
                               std::string_view start, std::string_view end, IndexEntries* out) {
  I top;
  if (Error err = top.Init(r->Comparer(), top_index, {}); err) return err;
  const bool two_level = r->GetAttributes().Has(Attributes(Attributes::kTwoLevelIndex));
  out->entries.reserve(expected);
  Error err;
  // With separators k10, k20, k30, start k15 and end k20, the seek lands on k20, its block is
  // taken, and the check at the bottom stops the loop because k20 >= end. A start past k30 makes
  // the seek fail, and the list stays empty without an error.
  for (bool ok = top.SeekGE(start); ok; ok = top.Next()) {
    if (!two_level) {
      if (err = AppendEntry(&top, out); err) break;
    } else {
      auto bhp = top.BlockHandleWithProperties();
      if (!bhp) {
        err = bhp.error();
        break;
      }
      block::ReadEnv env;
      auto part = r->ReadIndexBlock(ctx, env, rh, bhp->handle);
      if (!part) {
        err = part.error();
        break;
      }
      I sub;
      if (err = sub.InitHandle(r->Comparer(), *part, {}); err) break;
      // Start matters only in the first partition reached; later partitions lie wholly after it,
      // so the same seek lands on their first entry.
      for (bool sok = sub.SeekGE(start); sok; sok = sub.Next()) {
        if (err = AppendEntry(&sub, out); err) break;
        // This leaves only the partition; the same test on the top-level separator ends the outer
        // loop. It comes after the append because the block whose separator reaches end can still
        // hold keys below end.
        if (sub.SeparatorGT(end, true)) break;
      }
      // A false from SeekGE or Next does not tell the end from a failure, so the iterator is asked
      // which it was. It is closed either way, and the earlier error wins.
      if (!err) err = sub.Error();
      Error cerr = sub.Close();
      if (!err) err = cerr;
      if (err) break;
    }
    if (top.SeparatorGT(end, true)) break;
  }
  if (!err) err = top.Error();
  Error cerr = top.Close();
  return err ? err : cerr;
}

Result<uint64_t> CopyWholeFile(base::Context* ctx, objstorage::Readable* input,
                               std::unique_ptr<objstorage::Writable> output) {
  const uint64_t length = static_cast<uint64_t>(input->Size());
  std::unique_ptr<objstorage::ReadHandle> rh = input->NewReadHandle(objstorage::kNoReadBefore);
  rh->SetupForCompaction();
  Error err = objstorage::Copy(ctx, *rh, *output, 0, length);
  Error cerr = rh->Close();
  if (!err) err = cerr;
  if (err) {
    output->Abort();
    return Unexpected(err);
  }
  if (Error ferr = output->Finish(); ferr) return Unexpected(ferr);
  return length;
}

// The block copy proper. On failure the writer is left unclosed: the caller drops it, which
// abandons the output.
Error CopyBlocks(base::Context* ctx, Reader* r, TableFormat format, objstorage::ReadHandle* rh,
                 block::BufferPool* pool, RawWriter* w, std::string_view start,
                 std::string_view end) {
  auto meta = r->ReadAndDecodeMetaindex(ctx, pool, rh);
  if (!meta) return platform::errors::Wrapf(meta.error(), "reading metaindex");
  auto props = r->ReadPropertiesBlock(ctx, pool);
  if (!props) return platform::errors::Wrapf(props.error(), "reading properties");

  for (const auto& [name, h] : meta->handles) {
    if (!name.starts_with(kMetaFilterPrefix)) continue;
    block::ReadEnv env;
    auto fb = r->ReadFilterBlock(ctx, env, rh, h);
    if (!fb) return platform::errors::Wrapf(fb.error(), "reading filter");
    std::string data(fb->BlockData());
    fb->Release();
    w->SetFilter(
        std::make_unique<CopyFilterWriter>(name, props->filter_policy_name, std::move(data)));
    break;
  }

  block::ReadEnv env;
  auto top = r->ReadTopLevelIndexBlock(ctx, env, rh);
  if (!top) return top.error();
  platform::Defer release_top([&top] { top->Release(); });

  w->CopyProperties(*props);

  IndexEntries blocks;
  const uint64_t expected = props->num_data_blocks;
  Error err = BlockColumnar(format)
                  ? IntersectingIndexEntries<ColIndexIter>(ctx, r, rh, top->BlockData(), expected,
                                                           start, end, &blocks)
                  : IntersectingIndexEntries<RowIndexIter>(ctx, r, rh, top->BlockData(), expected,
                                                           start, end, &blocks);
  if (err) return err;
  if (blocks.entries.empty()) return ErrEmptySpan();

  // Runs of blocks absent from the cache move raw; a cached block is taken from memory and only
  // recompressed. Either way the blocks keep the source's order.
  std::vector<IndexEntry> run;
  // If only the third of five blocks is cached, the first two go out as one run, then the third
  // from memory, and the last two after the loop.
  for (const IndexEntry& e : blocks.entries) {
    cache::Value* v = r->BlockReader().GetFromCache(e.bh.handle);
    if (v == nullptr) {
      run.push_back(e);
      continue;
    }
    // From here the handle holds the cache value, so each way out of the loop body has to release
    // it.
    block::BufferHandle cached = block::BufferHandle::FromCache(v);
    // A bare block carries no metadata, so any length will do; otherwise anything shorter than
    // kMetadataSize is treated as a broken invariant and panics.
    const size_t md = (v->OwnerBits() & block::kBareBlock) != 0 ? 0 : block::kMetadataSize;
    if (v->Len() < md) {
      cached.Release();
      platform::Panicf("varnel: cached block of %zu bytes is shorter than its metadata", v->Len());
    }
    // The handle's length leaves out the trailer, so kTrailerLen is added to give the block's full
    // extent in the file.
    rh->RecordCacheHit(ctx, static_cast<int64_t>(e.bh.handle.offset),
                       static_cast<int64_t>(e.bh.handle.length + block::kTrailerLen));
    if (!run.empty()) {
      if (err = w->CopyDataBlocks(ctx, run, rh); err) {
        cached.Release();
        return err;
      }
      run.clear();
    }
    err = w->AddDataBlock(cached.BlockData(), e.sep, e.bh);
    cached.Release();
    if (err) return err;
  }
  if (!run.empty()) return w->CopyDataBlocks(ctx, run, rh);
  return {};
}

}  // namespace

const Error& ErrEmptySpan() {
  static const Error e = platform::errors::New("cannot copy empty span");
  return e;
}

namespace {

Result<uint64_t> CopyOpenSpan(base::Context* ctx, objstorage::Readable* input, Reader* reader,
                              std::unique_ptr<objstorage::Writable> output,
                              const base::InternalKey& start, const base::InternalKey& end,
                              const WriterOptions& opts) {
  constexpr uint32_t kNeedsWholeFile = Attributes::kValueBlocks | Attributes::kRangeKeySets |
                                       Attributes::kRangeKeyUnsets | Attributes::kRangeKeyDels |
                                       Attributes::kRangeDels;
  if ((reader->GetAttributes().Bits() & kNeedsWholeFile) != 0) {
    return CopyWholeFile(ctx, input, std::move(output));
  }
  auto format = reader->GetTableFormat();
  if (!format) {
    output->Abort();
    return Unexpected(format.error());
  }

  WriterOptions o = opts;
  // The writer gets no keys to hash, so it must not build a filter of its own; CopyBlocks installs
  // the source's instead.
  o.filter_policy = base::NoFilterPolicy();
  // Raw blocks are already encoded in the source's format, so the caller's choice of format is
  // overridden.
  o.table_format = *format;
  o.block_property_collectors.clear();
  o.disable_obsolete_collector = true;
  // Raw blocks keep their trailers, so the table must name the checksum type they carry.
  o.checksum = reader->BlockReader().GetChecksumType();
  std::unique_ptr<RawWriter> w = NewRawWriterWithCPUMeasurer(std::move(output), o, nullptr);

  // Block reads go through the reader's own readable; input is read only on the whole-file path.
  std::unique_ptr<objstorage::ReadHandle> rh =
      reader->BlockReader().Readable()->NewReadHandle(kCopyReadBeforeSize);
  rh->SetupForCompaction();
  block::BufferPool pool;
  pool.Init(5);
  Error err =
      CopyBlocks(ctx, reader, *format, rh.get(), &pool, w.get(), start.user_key, end.user_key);
  // The pool and the read handle are let go before the error is looked at, so a failed copy frees
  // them too.
  pool.Release();
  Error cerr = rh->Close();
  if (!err) err = cerr;
  // Dropping the writer unclosed abandons the output: a failed copy leaves no finished table.
  if (err) return Unexpected(err);
  // Metadata is asked for only once Close has succeeded, when the size is final.
  if (err = w->Close(); err) return Unexpected(err);
  auto meta = w->Metadata();
  if (!meta) return Unexpected(meta.error());
  return (*meta)->size;
}

}  // namespace

Result<uint64_t> CopySpan(base::Context* ctx, objstorage::Readable* input, Reader* reader,
                          const ReaderOptions&, std::unique_ptr<objstorage::Writable> output,
                          const base::InternalKey& start, const base::InternalKey& end,
                          const WriterOptions& opts) {
  Result<uint64_t> n = CopyOpenSpan(ctx, input, reader, std::move(output), start, end, opts);
  // The input is closed on every way out; a failing close fails a copy that otherwise worked.
  Error cerr = input->Close();
  if (!n) {
    // The copy's error stays the main one and the close error is attached to it, so neither is
    // lost.
    if (cerr) return Unexpected(platform::errors::WithSecondary(n.error(), cerr));
    return n;
  }
  if (cerr) return Unexpected(cerr);
  return n;
}

}  // namespace varnel::sstable
