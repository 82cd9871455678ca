// Point lookups in one table without iterator objects: the index (both levels of a two-level
// one) and the data block, through the block cache, on the stack of the caller.
#include <string>
#include <string_view>

#include "varnel/internal/base/error.h"
#include "varnel/sstable/block_iters.h"
#include "varnel/sstable/reader.h"

namespace varnel::sstable {

namespace {

using Status = PointLookupResult::Status;

// Marks a value kept apart from its key: the lookup hands such values to the table's iterator,
// which knows how to fetch them.
class SeparatedValueMarker final : public block::GetInternalValueForPrefixAndValueHandler {
 public:
  base::InternalValue GetInternalValueForPrefixAndValueHandle(std::string_view v) override {
    return base::InternalValue(base::LazyValue{v, &fetcher_});
  }

 private:
  base::LazyFetcher fetcher_;
};

platform::Error CorruptIndexEntry(const platform::Error& err) {
  return base::CorruptionErrorf("varnel/table: corrupt index entry: %s", err.Message().c_str());
}

// The first of err (already failed) and the close errors, the iterators closed either way.
template <typename... Its>
platform::Error CloseAll(platform::Error err, Its&... its) {
  auto close = [&err](auto& it) {
    if (platform::Error e = it.Close(); e && !err) err = e;
  };
  (close(its), ...);
  return err;
}

// A failed lookup's exit, kept out of line: inlined at each of its callers, its closes would
// spread the lookup's hot path over more instruction-cache lines.
template <typename I, typename D>
[[gnu::noinline, gnu::cold]] platform::Result<PointLookupResult> FailLookup(platform::Error err,
                                                                            D& data, I& second,
                                                                            I& index) {
  return platform::Unexpected(CloseAll(std::move(err), data, second, index));
}

template <typename I, typename D>
platform::Result<PointLookupResult> Lookup(Reader* r, base::Context* ctx, block::ReadEnv& env,
                                           const block::IterTransforms& transforms,
                                           std::string_view key, base::SeqNum seq_num,
                                           std::string* value) {
  const base::Comparer* cmp = r->Comparer();
  PointLookupResult res;
  I index;
  I second;
  D data;
  auto fail = [&](platform::Error err) -> platform::Result<PointLookupResult> {
    return FailLookup(std::move(err), data, second, index);
  };
  auto done = [&](PointLookupResult out) -> platform::Result<PointLookupResult> {
    if (platform::Error err = CloseAll(platform::Error(), data, second, index); err) {
      return platform::Unexpected(err);
    }
    return out;
  };
  auto top = r->ReadTopLevelIndexBlock(ctx, env, nullptr);
  if (!top) [[unlikely]] {
    return platform::Unexpected(top.error());
  }
  if (platform::Error err = index.InitHandle(cmp, *top, transforms); err) [[unlikely]] {
    return fail(err);
  }
  if (!index.SeekGE(key)) {
    if (platform::Error err = index.Error(); err) return fail(err);
    return done(res);
  }
  I* leaf = &index;
  if (r->GetAttributes().Has(Attributes(Attributes::kTwoLevelIndex))) {
    auto bhp = index.BlockHandleWithProperties();
    if (!bhp) [[unlikely]] {
      return fail(CorruptIndexEntry(bhp.error()));
    }
    auto h = r->ReadIndexBlock(ctx, env, nullptr, bhp->handle);
    if (!h) [[unlikely]] {
      return fail(h.error());
    }
    if (platform::Error err = second.InitHandle(cmp, *h, transforms); err) [[unlikely]] {
      return fail(err);
    }
    if (!second.SeekGE(key)) {
      if (platform::Error err = second.Error(); err) return fail(err);
      // Entries of the key may continue in the next partition.
      res.status = Status::kUnsupported;
      return done(res);
    }
    leaf = &second;
  }
  auto bhp = leaf->BlockHandleWithProperties();
  if (!bhp) [[unlikely]] {
    return fail(CorruptIndexEntry(bhp.error()));
  }
  auto h = r->ReadDataBlock(ctx, env, nullptr, bhp->handle);
  if (!h) [[unlikely]] {
    return fail(h.error());
  }
  SeparatedValueMarker marker;
  if constexpr (std::is_same_v<D, ColDataIter>) {
    data.InitOnce(r->KeySchema(), cmp, &marker);
  } else {
    if (*r->GetTableFormat() >= TableFormat::kVarnelV3) {
      data.SetGetLazyValuer(&marker);
      data.SetHasValuePrefix(true);
    }
  }
  if (platform::Error err = data.InitHandle(cmp, *h, transforms); err) [[unlikely]] {
    return fail(err);
  }
  base::InternalKV* kv = data.SeekGE(key, base::kSeekGEFlagsNone);
  while (kv != nullptr && cmp->Equal(kv->k.user_key, key)) {
    if (base::Visible(kv->SeqNum(), seq_num, base::kSeqNumMax)) break;
    kv = data.Next();
  }
  if (kv == nullptr) {
    if (platform::Error err = data.Error(); err) return fail(err);
    // The block ended before the key was settled: its entries may continue in the next block.
    res.status = Status::kUnsupported;
    return done(res);
  }
  if (!cmp->Equal(kv->k.user_key, key)) return done(res);
  res.kind = kv->Kind();
  res.seq_num = kv->SeqNum();
  res.status = Status::kFound;
  if (res.kind == base::InternalKeyKind::kSet ||
      res.kind == base::InternalKeyKind::kSetWithDelete) {
    if (!kv->v.IsInPlaceValue()) {
      res.status = Status::kUnsupported;
    } else {
      value->assign(kv->v.InPlaceValue());
    }
  }
  return done(res);
}

}  // namespace

platform::Result<PointLookupResult> Reader::LookupPoint(base::Context* ctx, block::ReadEnv& env,
                                                        const block::IterTransforms& transforms,
                                                        std::string_view key, base::SeqNum seq_num,
                                                        std::string* value) {
  if (err_) return platform::Unexpected(err_);
  if (BlockColumnar(table_format_)) {
    return Lookup<ColIndexIter, ColDataIter>(this, ctx, env, transforms, key, seq_num, value);
  }
  return Lookup<RowIndexIter, RowDataIter>(this, ctx, env, transforms, key, seq_num, value);
}

}  // namespace varnel::sstable
