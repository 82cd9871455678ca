// The readable layout text of a table: its blocks in file order and, verbose, each block
// decoded. A block that cannot be read or decoded gets its error under its own line; the
// description goes on with the next block.
#include <cinttypes>
#include <deque>

#include "platform/crc32c/crc32c.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/internal/binfmt/binfmt.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/blob_ref_liveness.h"
#include "varnel/sstable/block/blockkind/blockkind.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/value_prefix.h"
#include "varnel/sstable/block_iters.h"
#include "varnel/sstable/colblk/data_block_iter.h"
#include "varnel/sstable/colblk/index_block.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/colblk/keyspan_block.h"
#include "varnel/sstable/colblk/liveness_block.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/rowblk/iter.h"

namespace varnel::sstable {

namespace {

using platform::Error;
using platform::errors::Format;

// A failed read leaves the bytes zero: the description shows what it could read.
std::string ReadRaw(Reader* r, uint64_t offset, size_t n) {
  // The result has exactly n bytes whatever happens, so callers can index into it without checking
  // whether the read worked.
  std::string b(n, '\0');
  if (Error err = r->BlockReader().Readable()->ReadAt(nullptr, std::span<char>(b.data(), n),
                                                      static_cast<int64_t>(offset));
      err) {
    // A read that fails halfway may have filled part of the buffer; clearing it keeps half-read
    // bytes from being shown as content.
    std::fill(b.begin(), b.end(), '\0');
  }
  return b;
}

// Shared by the row and the columnar path, so a value-block handle reads the same in both kinds of
// table.
std::string ValueHandleText(const valblk::Handle& h) {
  return Format("value handle {ValueLen:%u BlockNum:%u OffsetInBlock:%u}", h.value_len, h.block_num,
                h.offset_in_block);
}

// Stands in for values stored elsewhere: their handle as text, never a fetch.
class DescribingValueHandler final : public block::GetInternalValueForPrefixAndValueHandler {
 public:
  // Each call adds a string to the deque and makes the value from that string. A deque's push_back
  // leaves its earlier elements in place, so views of texts handed out before stay valid for the
  // handler's lifetime.
  base::InternalValue GetInternalValueForPrefixAndValueHandle(std::string_view handle) override {
    texts_.push_back(Text(handle));
    return base::InternalValue::MakeInPlace(texts_.back());
  }

 private:
  static std::string Text(std::string_view handle) {
    if (handle.empty()) return "unknown value type";
    const auto p = static_cast<uint8_t>(handle[0]);
    // The first byte selects the kind of handle by range, and the rest is the handle itself. 0x80,
    // for example, leads to a value-block handle and 0x41 to a blob handle. A handle that fails to
    // decode becomes text as well, so one bad value does not end the listing.
    if (p >= 0x80 && p <= 0xbf) {
      auto h = valblk::DecodeHandle(handle.substr(1));
      if (!h) return "value handle: " + h.error().Message();
      return ValueHandleText(*h);
    }
    // A blob handle is decoded in two steps: the preface decoder also returns the bytes it did not
    // use, and the suffix is read from those.
    if (p >= 0x40 && p <= 0x7f) {
      auto pre = blob::DecodeInlineHandlePreface(handle.substr(1));
      if (!pre) return "blob handle: " + pre.error().Message();
      auto suf = blob::DecodeHandleSuffix(pre->second);
      if (!suf) return "blob handle: " + suf.error().Message();
      return Format(
          "blob handle {InlineHandlePreface:{ReferenceID:%u ValueLen:%u} HandleSuffix:{BlockID:%u "
          "ValueID:%u}}",
          static_cast<uint32_t>(pre->first.reference_id), pre->first.value_len,
          static_cast<uint32_t>(suf->block_id), static_cast<uint32_t>(suf->value_id));
    }
    return "unknown value type";
  }
  std::deque<std::string> texts_;
};

// Prints one line per index entry, led by the entry's byte offset in the block and followed by the
// offset and length of the block it points to.
Error FormatRowIndexBlock(treeprinter::Node tp, Reader* r, std::string_view data) {
  rowblk::Iter it;
  if (Error err = it.Init(r->Comparer(), data, {}); err) return err;
  it.Describe(tp, [](std::string* out, const base::InternalKey&, std::string_view value,
                     const rowblk::KVEncoding& enc) {
    // An entry whose handle does not decode gets the error in its own line, and the iteration
    // carries on with the next entry.
    auto bhp = block::DecodeHandleWithProperties(value);
    if (!bhp) {
      *out = Format("%05" PRId64 "    [err: %s]", enc.offset, bhp.error().Message().c_str());
      return;
    }
    *out = Format("%05" PRId64 "    block:%" PRIu64 "/%" PRIu64, enc.offset, bhp->handle.offset,
                  bhp->handle.length);
    if (enc.is_restart) *out += " [restart]";
  });
  return it.Close();
}

// Serves data blocks and also the range-del and range-key blocks of row tables. Each record gets a
// line on its encoding and, if fmt is set, a second line with the formatted key and value.
Error FormatRowDataBlock(treeprinter::Node tp, Reader* r, std::string_view data,
                         const KVFormatter& fmt) {
  rowblk::Iter it;
  if (Error err = it.Init(r->Comparer(), data, {}); err) return err;
  // From kVarnelV3 on, the values of SET records start with a prefix byte that tells where the
  // value is; in older formats the value bytes are shown as they are.
  const bool prefixed =
      r->GetTableFormat().value_or(TableFormat::kUnspecified) >= TableFormat::kVarnelV3;
  Error ferr;
  // The first number after the equals sign is what remains of the record once the unshared key and
  // the value are taken off. A record of 38 bytes with no shared, 14 unshared key and 21 value
  // bytes prints as (38 = 3 [0] + 14 + 21).
  it.Describe(tp, [&](std::string* out, const base::InternalKey& key, std::string_view value,
                      const rowblk::KVEncoding& enc) {
    *out = Format("%05" PRId64 "    record (%d = %u [%u] + %u + %u)", enc.offset, enc.length,
                  static_cast<uint32_t>(enc.length) - enc.key_unshared - enc.value_len,
                  enc.key_shared, enc.key_unshared, enc.value_len);
    if (enc.is_restart) *out += " [restart]";
    // The callback has no way to stop the iteration, so after a bad prefix the later records still
    // get their encoding line but no key or value.
    if (!fmt || ferr) return;
    std::string shown(value);
    if (prefixed && key.Kind() == base::InternalKeyKind::kSet && !value.empty()) {
      const auto p = static_cast<uint8_t>(value[0]);
      // Below 0x40 the value is stored in the record itself, and just the prefix byte has to be
      // dropped.
      if (p < 0x40) {
        shown = std::string(value.substr(1));
      } else if (p >= 0x80 && p <= 0xbf) {
        // A handle that does not decode is shown as text and, unlike an unknown prefix, does not
        // become the block's error.
        auto h = valblk::DecodeHandle(value.substr(1));
        shown = h ? ValueHandleText(*h) : "value handle: " + h.error().Message();
      } else {
        // Reached for 0x40 to 0x7f and for 0xc0 upward, so a blob-handle prefix counts as
        // corruption in a row block. The check of ferr above keeps the first such error from being
        // overwritten.
        ferr = base::CorruptionErrorf("unknown value prefix: %d", p);
        return;
      }
    }
    *out += "\n         " + fmt(key, shown);
  });
  // Damage the iteration stopped at is the block's error, which Close would drop.
  Error err = it.Error();
  // An error from Close counts when the iteration itself had none.
  if (Error cerr = it.Close(); cerr && !err) err = cerr;
  // The prefix error stays the main one, with the iterator's error attached as secondary.
  return ferr ? platform::errors::WithSecondary(ferr, err) : err;
}

// Numbers the entries by row, since no byte offset is at hand here as in the row form. The first
// handle that fails to decode ends the listing, and its error is returned for the whole block.
Error FormatColIndexBlock(treeprinter::Node tp, Reader* r, std::string_view data) {
  ColIndexIter it;
  if (Error err = it.Init(r->Comparer(), data, {}); err) return err;
  int i = 0;
  Error err;
  for (bool ok = it.First(); ok; ok = it.Next(), i++) {
    auto bhp = it.BlockHandleWithProperties();
    if (!bhp) {
      err = bhp.error();
      break;
    }
    tp.Childf("%05d    block:%" PRIu64 "/%" PRIu64, i, bhp->handle.offset, bhp->handle.length);
  }
  // Close runs after an early break too, but its error must not replace the one that caused the
  // break.
  Error cerr = it.Close();
  return err ? err : cerr;
}

// Writes two views of the block under the same node: first the binary layout from the decoder,
// then one line per key and value from an iterator over that decoder. Without fmt the second view
// is left out.
Error FormatColDataBlock(treeprinter::Node tp, Reader* r, std::string_view data,
                         const KVFormatter& fmt) {
  colblk::DataBlockDecoder d;
  if (Error err = d.Init(r->KeySchema(), data); err) return err;
  binfmt::Formatter f(data);
  if (Error err = d.Describe(&f, tp); err) return err;
  if (!fmt) return {};
  // Declared before the iterator, which keeps a pointer to it, so that it is destroyed after the
  // iterator.
  DescribingValueHandler handler;
  colblk::DataBlockIter it;
  it.InitOnce(r->KeySchema(), r->Comparer(), &handler);
  if (Error err = it.Init(&d, {}); err) return err;
  for (base::InternalKV* kv = it.First(); kv != nullptr; kv = it.Next()) {
    std::string buf;
    // A value that cannot be produced puts its error where the value would stand, and the loop
    // goes on to the next key.
    auto v = kv->v.Value(&buf);
    tp.Child(fmt(kv->k, v ? std::string(v->value) : "[err: " + v.error().Message() + "]"));
  }
  return it.Close();
}

Error FormatColKeyspanBlock(treeprinter::Node tp, std::string_view data) {
  colblk::KeyspanDecoder d;
  if (Error err = d.Init(data); err) return err;
  binfmt::Formatter f(data);
  return d.Describe(&f, tp);
}

// The value of a meta-index entry: the value-block index handle or a block handle.
std::string MetaEntryText(std::string_view key, std::string_view value, std::string* err) {
  // The entry for the value index has its own encoding, a block handle followed by three byte
  // widths, so the key must be checked before the value is decoded. On failure err is set and the
  // returned text is empty; callers look at err to tell the cases apart.
  if (key == kMetaValueIndexName) {
    auto vh = valblk::DecodeIndexHandle(value);
    if (!vh) {
      *err = vh.error().Message();
      return {};
    }
    const valblk::IndexHandle& h = vh->first;
    return Format("%.*s block:%" PRIu64 "/%" PRIu64
                  " value-blocks-index-lengths: %d(num), %d(offset), %d(length)",
                  static_cast<int>(key.size()), key.data(), h.handle.offset, h.handle.length,
                  h.block_num_byte_length, h.block_offset_byte_length, h.block_length_byte_length);
  }
  block::DecodedHandle dh = block::DecodeHandle(value);
  // The handle has to use up the whole value. A 5-byte value whose handle ends after 3 bytes is
  // refused just like one that does not decode at all.
  if (dh.n == 0 || dh.n != value.size()) {
    *err = Format("invalid block handle of %zu bytes", value.size());
    return {};
  }
  return Format("%.*s block:%" PRIu64 "/%" PRIu64, static_cast<int>(key.size()), key.data(),
                dh.handle.offset, dh.handle.length);
}

// The meta-index turns columnar at kVarnelV6, one format before the properties block does, so the
// two functions test different versions. An entry with a bad handle gets an error line in either
// form and does not fail the block.
Error FormatMetaIndex(treeprinter::Node tp, TableFormat format, std::string_view data) {
  if (format < TableFormat::kVarnelV6) {
    rowblk::RawIter it;
    if (Error err = it.Init(data); err) return err;
    it.Describe(tp, [](std::string* out, const base::InternalKey& key, std::string_view value,
                       const rowblk::KVEncoding& enc) {
      std::string err;
      std::string text = MetaEntryText(key.user_key, value, &err);
      *out = err.empty() ? Format("%04" PRId64 "    %s", enc.offset, text.c_str())
                         : Format("%04" PRId64 "    [err: %s]", enc.offset, err.c_str());
    });
    return it.Error();
  }
  colblk::KeyValueBlockDecoder d;
  if (Error err = d.Init(data); err) return err;
  for (int i = 0; i < d.Rows(); i++) {
    // A key or value that cannot be read ends the description of the block, while a readable one
    // with a bad handle is reported in its own line below.
    auto k = d.KeyAt(i);
    if (!k) return k.error();
    auto v = d.ValueAt(i);
    if (!v) return v.error();
    std::string err;
    std::string text = MetaEntryText(*k, *v, &err);
    if (err.empty()) {
      tp.Childf("%04d    %s", i, text.c_str());
    } else {
      tp.Childf("%04d    [err: %s]", i, err.c_str());
    }
  }
  return {};
}

// Lists names and sizes but not the property values. The number in brackets is the whole record
// length in the row form and key plus value bytes in the columnar form.
Error FormatProperties(treeprinter::Node tp, TableFormat format, std::string_view data) {
  if (format < TableFormat::kVarnelV7) {
    rowblk::RawIter it;
    if (Error err = it.Init(data); err) return err;
    it.Describe(tp, [](std::string* out, const base::InternalKey& key, std::string_view,
                       const rowblk::KVEncoding& enc) {
      *out = Format("%05" PRId64 "    %.*s (%d)", enc.offset, static_cast<int>(key.user_key.size()),
                    key.user_key.data(), enc.length);
    });
    return it.Error();
  }
  colblk::KeyValueBlockDecoder d;
  if (Error err = d.Init(data); err) return err;
  // A running sum of key and value sizes, not a position in the block. If the first row has a
  // 10-byte key and a 2-byte value, the second row is shown at 12.
  size_t off = 0;
  for (int i = 0; i < d.Rows(); i++) {
    auto k = d.KeyAt(i);
    if (!k) return k.error();
    auto v = d.ValueAt(i);
    if (!v) return v.error();
    tp.Childf("%05zu    %.*s (%zu)", off, static_cast<int>(k->size()), k->data(),
              k->size() + v->size());
    off += k->size() + v->size();
  }
  return {};
}

// Row i holds the liveness data of blob reference i. As in the columnar properties, the offset
// printed is the sum of the sizes of the rows before it.
Error FormatLiveness(treeprinter::Node tp, std::string_view data) {
  colblk::ReferenceLivenessBlockDecoder d;
  if (Error err = d.Init(data); err) return err;
  size_t off = 0;
  for (int i = 0; i < d.Rows(); i++) {
    auto row = d.LivenessAtReference(static_cast<uint32_t>(i));
    if (!row) return row.error();
    // The row's node is added before its content is decoded, so a row that fails to decode still
    // shows its offset and size.
    treeprinter::Node n = tp.Childf("%05zu (%zu)", off, row->size());
    off += row->size();
    auto recs = DecodeBlobRefLivenessEncoding(*row);
    if (!recs) return recs.error();
    for (const BlobRefLivenessEncoding& e : *recs) {
      std::string bits = "[";
      for (size_t j = 0; j < e.bitmap.size(); j++) {
        if (j > 0) bits += ' ';
        const auto b = static_cast<uint8_t>(e.bitmap[j]);
        // Bits are written from the highest to the lowest, so a byte of 0x05 appears as 00000101.
        for (int k = 7; k >= 0; k--) bits += ((b >> k) & 1) ? '1' : '0';
      }
      bits += "]";
      n.Childf("block: %u, values size: %" PRId64 ", bitmap size: %" PRId64 " byte(s), bitmap: %s",
               e.block_id, e.values_size, e.bitmap_size, bits.c_str());
    }
  }
  return {};
}

// Reads the footer's bytes directly and reports problems as text under the node, so the caller has
// no error to handle.
void DescribeFooter(treeprinter::Node tp, Reader* r, const NamedBlockHandle& nb) {
  const std::string b = ReadRaw(r, nb.handle.offset, nb.handle.length);
  const size_t n = b.size();
  // The magic and the four version bytes before it take the last 12 bytes; with fewer, the
  // subtractions below would wrap around.
  if (n < 12) {
    tp.Child("error reading block: Error parsing table format.");
    return;
  }
  auto format = ParseTableFormat(b.substr(n - kMagicLen), base::LoadLE32(b.data() + n - 12));
  if (!format) {
    tp.Child("error reading block: Error parsing table format.");
    return;
  }
  const bool leveldb = nb.name == "leveldb-footer";
  size_t pos = 0;
  if (!leveldb) {
    // A leveldb footer has no checksum type byte, so there the handles start at position 0 instead
    // of 1.
    auto name = block::ChecksumTypeString(static_cast<block::ChecksumType>(b[0]));
    tp.Childf("%03d  checksum type: %s", 0, name ? std::string(*name).c_str() : "unknown");
    pos = 1;
  }
  const char* end = b.data() + n;
  // Two handles follow, each as an offset and a length in varints. Their widths vary, so the start
  // of the index handle is noted on the way: if the meta handle starts at 1 and takes 3 bytes, the
  // index handle is shown at 4.
  uint64_t v[4] = {0, 0, 0, 0};
  size_t at[2] = {pos, pos};
  for (int i = 0; i < 4; i++) {
    if (i == 2) at[1] = pos;
    pos += base::GetUvarint(b.data() + pos, end, &v[i]);
  }
  tp.Childf("%03zu  meta: offset=%" PRIu64 ", length=%" PRIu64, at[0], v[0], v[1]);
  tp.Childf("%03zu  index: offset=%" PRIu64 ", length=%" PRIu64, at[1], v[2], v[3]);
  // The fields after the handles are located from the end of the footer. For a kVarnelV7 footer of
  // 61 bytes, start goes from 49 to 45: attributes at 41, checksum at 45, version at 49 and magic
  // at 53.
  size_t start = n - (leveldb ? 8 : 12);
  if (*format >= TableFormat::kVarnelV6) start -= 4;
  if (*format >= TableFormat::kVarnelV7) {
    tp.Childf("%03zu  attributes: %s", start - 4,
              Attributes(base::LoadLE32(b.data() + 41)).String().c_str());
  }
  if (*format >= TableFormat::kVarnelV6) {
    const size_t at_sum = *format == TableFormat::kVarnelV6 ? 41 : 45;
    const uint32_t stored = base::LoadLE32(b.data() + at_sum);
    // The checksum covers the footer without its own four bytes, so the part before it and the
    // part after it are summed in turn and the result is masked before comparing.
    uint32_t c = platform::crc32c::Value(std::string_view(b).substr(0, at_sum));
    c = platform::crc32c::Extend(c, std::string_view(b).substr(at_sum + 4));
    const uint32_t expected = block::MaskCRC(c);
    if (stored == expected) {
      tp.Childf("%03zu  footer checksum: 0x%04x", start, stored);
    } else {
      // A mismatch is shown with both sums and the remaining fields are still printed.
      tp.Childf("%03zu  invalid footer checksum: 0x%04x, expected: 0x%04x", start, stored,
                expected);
    }
    // Moves past the checksum, so that start is the position of the version again, as in the
    // formats without one.
    start += 4;
  }
  std::string magic;
  for (char ch : std::string_view(b).substr(n - kMagicLen)) {
    magic += Format("%02x", static_cast<uint8_t>(ch));
  }
  if (leveldb) {
    tp.Childf("%03zu  magic number: 0x%s", start, magic.c_str());
  } else {
    tp.Childf("%03zu  version: %u", start, base::LoadLE32(b.data() + start));
    tp.Childf("%03zu  magic number: 0x%s", start + 4, magic.c_str());
  }
}

// Chooses by block name how to read the block and which decoder describes it, then runs both and
// adds the trailer. A name that matches no branch, such as a filter or value block, gets its
// trailer line alone.
Error DescribeBlock(treeprinter::Node tp, Reader* r, TableFormat format, const NamedBlockHandle& nb,
                    const KVFormatter& fmt) {
  const bool columnar = BlockColumnar(format);
  const std::string& name = nb.name;
  block::ReadEnv env;
  platform::Result<block::BufferHandle> h;
  std::function<Error(std::string_view)> describe;
  if (name == "data") {
    h = r->ReadDataBlock(nullptr, env, nullptr, nb.handle);
    // Stays empty when fmt is empty, which tells the data block functions to leave out keys and
    // values.
    KVFormatter checked;
    if (fmt) {
      // Two keys out of internal-key order in one block mean the block is damaged or was
      // written wrong; the warning points at the second one. The first key has nothing to
      // be out of order with (an empty user key with a sequence number would otherwise sort
      // before the empty zero-trailer key and be flagged).
      struct Prev {
        bool set = false;
        std::string user_key;
        base::InternalKeyTrailer trailer = 0;
      };
      // The formatter is copied on its way to the decoders. Holding the previous key through a
      // shared pointer lets the copies work on the same state.
      auto prev = std::make_shared<Prev>();
      const base::Comparer* cmp = r->Comparer();
      checked = [fmt, prev, cmp](const base::InternalKey& k, std::string_view v) {
        std::string line = fmt(k, v);
        // Equal keys are flagged too, since a key must sort strictly after the one before it.
        if (prev->set &&
            base::InternalCompare(cmp->Compare, k,
                                  base::InternalKey{prev->user_key, prev->trailer}) <= 0) {
          line += " WARNING: OUT OF ORDER KEYS!";
        }
        // The previous key is replaced even when the current one was flagged: for 1, 3, 2, 4 just
        // the 2 gets the warning. The user key is copied so that the comparison does not depend on
        // the iterator's buffer.
        prev->set = true;
        prev->user_key.assign(k.user_key);
        prev->trailer = k.trailer;
        return line;
      };
    }
    // The wrapped formatter is captured by value because it goes out of scope at the end of this
    // branch, before describe is called. The other captures are references to things that last
    // until the function returns.
    describe = [&, checked](std::string_view data) {
      return columnar ? FormatColDataBlock(tp, r, data, checked)
                      : FormatRowDataBlock(tp, r, data, checked);
    };
  } else if (name == "index" || name == "top-index") {
    h = r->ReadIndexBlock(nullptr, env, nullptr, nb.handle);
    describe = [&](std::string_view data) {
      return columnar ? FormatColIndexBlock(tp, r, data) : FormatRowIndexBlock(tp, r, data);
    };
  } else if (name == "range-del" || name == "range-key") {
    // Span blocks are given the plain fmt, if any, so the key order check does not apply to them.
    h = name == "range-del" ? r->ReadRangeDelBlock(nullptr, env, nullptr, nb.handle)
                            : r->ReadRangeKeyBlock(nullptr, env, nullptr, nb.handle);
    describe = [&](std::string_view data) {
      return columnar ? FormatColKeyspanBlock(tp, data) : FormatRowDataBlock(tp, r, data, fmt);
    };
  } else if (name == "meta-index") {
    // The layout and the reader must agree on where the meta-index is. If they differ, the block
    // is neither read nor given a trailer line.
    if (!(nb.handle == r->MetaindexHandle())) {
      return platform::errors::AssertionFailedf(
          "meta-index handle %" PRIu64 "/%" PRIu64 " is not the table's %" PRIu64 "/%" PRIu64,
          nb.handle.offset, nb.handle.length, r->MetaindexHandle().offset,
          r->MetaindexHandle().length);
    }
    h = r->BlockReader().Read(nullptr, env, nullptr, nb.handle, block::blockkind::kMetadata, {});
    describe = [&](std::string_view data) { return FormatMetaIndex(tp, format, data); };
  } else if (name == "properties") {
    h = r->BlockReader().Read(nullptr, env, nullptr, nb.handle, block::blockkind::kMetadata, {});
    describe = [&](std::string_view data) { return FormatProperties(tp, format, data); };
  } else if (name == "blob-reference-index") {
    h = r->BlockReader().Read(nullptr, env, nullptr, nb.handle,
                              block::blockkind::kBlobReferenceValueLivenessIndex, {});
    describe = [&](std::string_view data) { return FormatLiveness(tp, data); };
  }
  if (describe) {
    // The result is examined just for names that set describe; for the others nothing was read
    // into it.
    if (!h) return h.error();
    Error err = describe(h->BlockData());
    // The decoders work on views into this buffer, so it is released after they finish, and before
    // the error check so that a failed description gives it back too.
    h->Release();
    if (err) return err;
  }
  // The trailer directly follows the block: one compression byte, then the four checksum bytes. It
  // is read raw because it lies outside the block's handle.
  const std::string t = ReadRaw(r, nb.handle.offset + nb.handle.length, block::kTrailerLen);
  auto ci = block::CompressionIndicatorString(static_cast<block::CompressionIndicator>(t[0]));
  tp.Childf(
      "trailer [compression=%s checksum=0x%04x]",
      ci ? std::string(*ci).c_str() : Format("unknown(%d)", static_cast<uint8_t>(t[0])).c_str(),
      base::LoadLE32(t.data() + 1));
  return {};
}

}  // namespace

std::string TableLayout::Describe(bool verbose, Reader* r, const KVFormatter& fmt) const {
  treeprinter::Node root = treeprinter::New();
  treeprinter::Node top = root.Child("sstable");
  for (const NamedBlockHandle& nb : OrderedBlocks()) {
    treeprinter::Node n = top.Childf("%s  offset: %" PRIu64 "  length: %" PRIu64, nb.name.c_str(),
                                     nb.handle.offset, nb.handle.length);
    // The brief form comes from the layout alone and reads nothing through r.
    if (!verbose) continue;
    // Footers are not followed by a block trailer and have their own decoder.
    if (nb.name == "footer" || nb.name == "leveldb-footer") {
      DescribeFooter(n, r, nb);
      continue;
    }
    // The error is added after whatever the decoder had already written under this node, so the
    // lines from before the damage are kept.
    if (Error err = DescribeBlock(n, r, format, nb, fmt); err) {
      n.Childf("error reading block: %s", err.Message().c_str());
    }
  }
  return root.String();
}

}  // namespace varnel::sstable
