/*
 * Opens blob files and fetches single values from them. FileReader::New checks the footer and the
 * index block's position; after that, blocks are read through r_ with a decoder placed in their
 * metadata. ValueFetcher sits on top: Retrieve finds or opens a slot for the file, and the slot
 * goes from virtual block to physical block to row, keeping its index block and latest value block
 * for later calls. Fetched values are views into that held block, so they last until the slot
 * loads another block or is closed. A fetcher with open slots must be closed before it is
 * destroyed.
 */
#include "varnel/sstable/blob/reader.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/blockkind/blockkind.h"

namespace varnel::sstable::blob {

namespace errors = platform::errors;

namespace {
// Remote files fetch this much before the footer with its read, so the index block comes with it.
constexpr objstorage::ReadBeforeSize kFooterReadBefore = 32768;
}  // namespace

// Takes over r whatever the outcome: on success the new reader holds it, and each error return
// goes through fail, which closes it.
platform::Result<std::unique_ptr<FileReader>> FileReader::New(
    base::Context* ctx, std::unique_ptr<objstorage::Readable> r, FileReaderOptions opts) {
  const base::DiskFileNum num = opts.reader.file_num;
  // The close error is attached as secondary so that it does not hide the reason for the failure.
  auto fail = [&](platform::Error err) -> platform::Result<std::unique_ptr<FileReader>> {
    if (platform::Error cerr = r->Close(); cerr) err = errors::WithSecondary(err, cerr);
    return platform::Unexpected(err);
  };
  const int64_t size = r->Size();
  if (size < static_cast<int64_t>(kFooterLength)) {
    return fail(base::CorruptionErrorf("varnel: invalid blob file %s (file size is too small)",
                                       base::String(num).c_str()));
  }
  char buf[kFooterLength];
  {
    ReadHandleStorage storage;
    objstorage::ReadHandle* rh = objstorage::objstorageprovider::UsePreallocatedReadHandle(
        *r, kFooterReadBefore, &storage.prealloc, &storage.owned);
    platform::Error err = block::ReadRaw(ctx, r.get(), rh, num, std::span<char>(buf, kFooterLength),
                                         size - static_cast<int64_t>(kFooterLength));
    // The read handle is closed before fail can close the file beneath it. Its close error counts
    // if the read itself succeeded; otherwise the read error is kept.
    if (rh != nullptr) {
      if (platform::Error cerr = rh->Close(); cerr && !err) err = cerr;
    }
    if (err) return fail(err);
  }
  auto footer = FileFooter::Decode(std::string_view(buf, kFooterLength));
  if (!footer) return fail(footer.error());
  // Checksumming empty input is a probe: it yields no result for a type that is not known, so a
  // bad type byte is reported here and not at the first block read.
  if (!block::ComputeChecksum(footer->checksum, {}, 0)) {
    return fail(base::CorruptionErrorf("varnel: invalid blob file %s (unknown checksum type %d)",
                                       base::String(num).c_str(),
                                       static_cast<int>(footer->checksum)));
  }
  // The index block lies before the footer; a length beyond the file must not become a buffer.
  const block::Handle ih = footer->index_handle;
  const uint64_t body = static_cast<uint64_t>(size) - kFooterLength;
  // Each subtraction follows the test that keeps it from wrapping, where offset + length could
  // overflow. With body 1000, offset 900 and length 80, the 20 bytes left must be enough for the
  // trailer.
  if (ih.offset > body || ih.length > body - ih.offset ||
      body - ih.offset - ih.length < block::kTrailerLen) {
    return fail(base::CorruptionErrorf(
        "varnel: invalid blob file %s (index block %s beyond %llu bytes)",
        base::String(num).c_str(), ih.String().c_str(), static_cast<unsigned long long>(body)));
  }
  std::unique_ptr<FileReader> fr(new FileReader());
  // r is moved after the last check because fail still needs it to close the file.
  fr->readable_ = std::move(r);
  fr->footer_ = *footer;
  fr->r_.Init(fr->readable_.get(), opts.reader, footer->checksum);
  return fr;
}

// An error from closing is dropped here; a caller who wants it has to call Close.
FileReader::~FileReader() { (void)Close(); }

platform::Error FileReader::Close() { return r_.Close(); }

// The handle may live inside storage, so storage must outlive its use. No read-ahead before the
// requested range is asked for, unlike for the footer.
objstorage::ReadHandle* FileReader::InitReadHandle(ReadHandleStorage* storage) {
  return objstorage::objstorageprovider::UsePreallocatedReadHandle(
      *readable_, objstorage::kNoReadBefore, &storage->prealloc, &storage->owned);
}

platform::Result<block::BufferHandle> FileReader::ReadIndexBlock(base::Context* ctx,
                                                                 block::ReadEnv& env,
                                                                 objstorage::ReadHandle* rh) {
  // The initialiser passed here is what makes IndexDecoderOf valid on the returned handle;
  // ValueDecoderOf relies on the one in ReadValueBlock in the same way.
  return r_.Read(ctx, env, rh, footer_.index_handle, block::blockkind::kMetadata,
                 InitIndexBlockMetadata);
}

platform::Result<block::BufferHandle> FileReader::ReadValueBlock(base::Context* ctx,
                                                                 block::ReadEnv& env,
                                                                 objstorage::ReadHandle* rh,
                                                                 block::Handle h) {
  // Value blocks lie before the index block; a damaged offset must not become a huge read.
  if (h.offset > footer_.index_handle.offset || h.length > footer_.index_handle.offset - h.offset ||
      footer_.index_handle.offset - h.offset - h.length < block::kTrailerLen) {
    return platform::Unexpected(env.MaybeReportCorruption(base::CorruptionErrorf(
        "varnel: file %s: blob value block %s beyond the value blocks (%llu bytes)",
        base::String(r_.FileNum()).c_str(), h.String().c_str(),
        static_cast<unsigned long long>(footer_.index_handle.offset))));
  }
  return r_.Read(ctx, env, rh, h, block::blockkind::kBlobValue, InitValueBlockMetadata);
}

// Reads every value block in turn to dump it, so the cost grows with the file. The first error
// ends the dump, and the text gathered so far is discarded.
platform::Result<std::string> FileReader::Layout(base::Context* ctx) {
  block::ReadEnv env;
  auto ih = ReadIndexBlock(ctx, env, nullptr);
  if (!ih) return platform::Unexpected(ih.error());
  std::string out;
  const IndexBlockDecoder* idx = IndexDecoderOf(*ih);
  // The exits below go through done, because idx points into the metadata of the index block's
  // handle, which must stay held during the loops and be released once.
  auto done = [&](platform::Error err) -> platform::Result<std::string> {
    ih->Release();
    if (err) return platform::Unexpected(err);
    return out;
  };
  if (idx->VirtualBlockCount() > 0) {
    out += "virtual blocks mapping:\n";
    for (uint32_t v = 0; v < idx->VirtualBlockCount(); v++) {
      auto m = idx->RemapVirtualBlockID(v);
      if (!m) return done(m.error());
      out += errors::Format("virtual block %u -> physical block %u (valueID offset: %u)\n", v,
                            m->first, m->second);
    }
    out += "\n";
  }
  out += "physical blocks:\n";
  for (uint32_t i = 0; i < idx->BlockCount(); i++) {
    auto h = idx->BlockHandle(i);
    if (!h) return done(h.error());
    out += errors::Format("block %u: offset=%llu length=%llu\n", i,
                          static_cast<unsigned long long>(h->offset),
                          static_cast<unsigned long long>(h->length));
    auto vb = ReadValueBlock(ctx, env, nullptr, *h);
    if (!vb) return done(vb.error());
    out += errors::Format("values: %d\n", ValueDecoderOf(*vb)->Rows());
    // The dump is finished before the release, since it is made from the block's bytes; releasing
    // ahead of the error check covers both outcomes.
    auto dump = ValueDecoderOf(*vb)->Block().FormattedString();
    vb->Release();
    // The block passed its checksum and decoder, so bytes that cannot be described are damage.
    if (!dump) return done(base::MarkCorruptionError(dump.error()));
    out += *dump;
  }
  return done({});
}

ValueFetcher::~ValueFetcher() {
  bool open = false;
  // A non-null reader is what marks a slot as open; Slot::Close sets it back to null.
  for (const Slot& s : slots_) open = open || s.r != nullptr;
  if (!open) return;
#ifndef NDEBUG
  // Close reports what giving the readers back costs; a destructor has no one to tell. While a
  // panic unwinds, the owner never had the chance to close.
  if (std::uncaught_exceptions() == 0) {
    std::fprintf(stderr, "varnel: blob value fetcher destroyed without Close\n");
    std::abort();
  }
#endif
  (void)static_cast<bool>(Close());
}

// A null provider panics at once, but a null mapping is accepted: a fetch that has to open a file
// then fails with "not found".
void ValueFetcher::Init(const FileMapping* mapping, ReaderProvider* provider, block::ReadEnv env) {
  if (provider == nullptr) platform::ThrowPanic("readerProvider is nil");
  mapping_ = mapping;
  provider_ = provider;
  env_ = std::move(env);
}

// The handle holds just the suffix; file and length come from the caller, who has already resolved
// the preface.
platform::Result<base::FetchedValue> ValueFetcher::FetchHandle(const base::Context* ctx,
                                                               std::string_view handle,
                                                               base::BlobFileID blob_file_id,
                                                               uint32_t value_len, std::string*) {
  auto s = DecodeHandleSuffix(handle);
  if (!s) return platform::Unexpected(s.error());
  // The engine's value-fetching interface passes the context as const; the block reads only
  // consult it.
  auto v =
      Retrieve(const_cast<base::Context*>(ctx), blob_file_id, value_len, s->block_id, s->value_id);
  if (!v) return platform::Unexpected(v.error());
  // The length recorded with the key must match the value found, which catches a handle that leads
  // to a valid but different row, unless the lengths happen to agree.
  if (v->size() != value_len) {
    return platform::Unexpected(
        errors::AssertionFailedf("value length mismatch: %zu != %u", v->size(), value_len));
  }
  return base::FetchedValue{*v, false};
}

platform::Result<std::string_view> ValueFetcher::Fetch(base::Context* ctx,
                                                       base::BlobFileID blob_file_id,
                                                       BlockID block_id, BlockValueID value_id) {
  // The length is not known here, so 0 is passed: the fetched-bytes statistic does not grow, and
  // no length check follows.
  return Retrieve(ctx, blob_file_id, 0, block_id, value_id);
}

platform::Result<std::string_view> ValueFetcher::Retrieve(base::Context* ctx, base::BlobFileID f,
                                                          uint32_t value_len, BlockID b,
                                                          BlockValueID i) {
  Slot* slot = nullptr;
  for (Slot& s : slots_) {
    // The null test matters because a closed slot has its file ID reset to 0 and could otherwise
    // match a file with that ID.
    if (s.r != nullptr && s.blob_file_id == f) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    // Least recently used by fetch count; empty slots count 0, ties go to the lowest slot.
    slot = &slots_[0];
    // With fetch counts 4, 2 and 3, the slot with count 2 is reused.
    for (Slot& s : slots_) {
      if (s.last_fetch_count < slot->last_fetch_count) slot = &s;
    }
    if (slot->r != nullptr) {
      // Slot::Close empties the slot even when it returns an error, so this fetch fails but a
      // later one can use the slot.
      if (platform::Error err = slot->Close(); err) return platform::Unexpected(err);
    }
    std::optional<base::DiskFileNum> num = mapping_ != nullptr ? mapping_->Lookup(f) : std::nullopt;
    if (!num) {
      return platform::Unexpected(
          errors::AssertionFailedf("blob file %s not found", base::String(f).c_str()));
    }
    auto lent = provider_->GetValueReader(ctx, *num);
    if (!lent) return platform::Unexpected(lent.error());
    // Filled in after the lookup and the provider have succeeded; a failure above leaves the slot
    // empty, with count 0, and thus first in line for the next file.
    slot->blob_file_id = f;
    slot->disk_file_num = *num;
    slot->r = lent->reader;
    slot->close = std::move(lent->close);
    slot->rh = slot->r->InitReadHandle(&slot->rh_storage);
  }
  // Counted per request, before any block is read, so values served from the block already held
  // count as well.
  if (env_.stats != nullptr) env_.stats->separated_point_value.value_bytes_fetched += value_len;
  // Incrementing first gives a used slot at least 1, which ranks it above the empty ones.
  slot->last_fetch_count = ++fetch_count_;
  return slot->GetUnsafeValue(ctx, env_, f, b, i);
}

// Works in two stages: make sure the value block for b is held, then pick the row. Fetches that
// stay within one virtual block skip the index altogether.
platform::Result<std::string_view> ValueFetcher::Slot::GetUnsafeValue(base::Context* ctx,
                                                                      block::ReadEnv& env,
                                                                      base::BlobFileID f, BlockID b,
                                                                      BlockValueID i) {
  if (!current.loaded || current.virtual_id != b) {
    // Read once per opened file and held until the slot closes.
    if (!index_block.Valid()) {
      auto ib = r->ReadIndexBlock(ctx, env, rh);
      if (!ib) return platform::Unexpected(ib.error());
      index_block = *ib;
    }
    const IndexBlockDecoder* idx = IndexDecoderOf(index_block);
    // In a file without virtual blocks, b is the physical index itself and rows start at 0.
    // Otherwise, a mapping of b to block 3 with offset 5 makes value id 2 row 7 of block 3.
    uint32_t p = b, o = 0;
    if (idx->VirtualBlockCount() > 0) {
      auto m = idx->RemapVirtualBlockID(b);
      if (!m) return platform::Unexpected(m.error());
      std::tie(p, o) = *m;
      // An assertion failure and not corruption: the index is readable, but a handle points to a
      // block that it says has no live values.
      if (p == kUnreferencedPhysicalIndex) {
        return platform::Unexpected(errors::AssertionFailedf(
            "blob file indicates virtual block ID %u in %s should be unreferenced", b,
            base::String(f).c_str()));
      }
    }
    // Clearing loaded before the reads below means that a failure there leaves the slot without a
    // block, and the next call loads one afresh. Views handed out from the old block end here.
    if (current.loaded) {
      current.h.Release();
      current.loaded = false;
    }
    auto bh = idx->BlockHandle(p);
    if (!bh) return platform::Unexpected(env.MaybeReportCorruption(bh.error()));
    auto vb = r->ReadValueBlock(ctx, env, rh, *bh);
    if (!vb) return platform::Unexpected(vb.error());
    current.h = *vb;
    // Set after the read has succeeded, together with the ID and offset that belong to this block.
    current.loaded = true;
    current.virtual_id = b;
    current.value_id_offset = o;
    current.physical_index = p;
  }
  // Added in 64 bits, so a large offset cannot wrap round to a low row: 0xffffffff + 1 stays out
  // of range and is reported as corruption.
  auto v = ValueDecoderOf(current.h)->Value(uint64_t{current.value_id_offset} + i);
  if (!v) return platform::Unexpected(env.MaybeReportCorruption(v.error()));
  return *v;
}

// Returns the slot to its empty state. An error from closing the read handle does not stop the
// rest, so the blocks and the reader are given back in any case.
platform::Error ValueFetcher::Slot::Close() {
  platform::Error err;
  if (rh != nullptr) err = rh->Close();
  rh = nullptr;
  rh_storage.owned.reset();
  if (index_block.Valid()) index_block.Release();
  // Starting from an empty handle makes the next file in this slot read its own index block.
  index_block = block::BufferHandle();
  if (current.loaded) current.h.Release();
  current = {};
  // Gives the reader back to its provider, after the read handle and blocks obtained through it
  // are done with.
  if (close) close();
  close = nullptr;
  r = nullptr;
  blob_file_id = base::BlobFileID{0};
  disk_file_num = base::DiskFileNum{0};
  // Zero puts the slot ahead of those in use when Retrieve next needs one.
  last_fetch_count = 0;
  return err;
}

// Goes on after an error so that all open slots are closed; the first error is returned with later
// ones attached. Empty slots are skipped, so calling it again does nothing.
platform::Error ValueFetcher::Close() {
  platform::Error first;
  for (Slot& s : slots_) {
    if (s.r == nullptr) continue;
    if (platform::Error err = s.Close(); err) {
      first = first ? errors::WithSecondary(first, err) : err;
    }
  }
  return first;
}

}  // namespace varnel::sstable::blob
