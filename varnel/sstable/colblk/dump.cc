/*
 * Renders encoded columnar blocks as trees that pair runs of bytes with their meaning. The column
 * formatters generally run the decoder first to learn that the column fits, then record lines that
 * move the cursor and hand those lines to a tree node. The cursor is shared state, so columns are
 * dumped in order, starting from their page starts. BlockDecoder picks a formatter by column type
 * and checks that it stops at the next page start. The block kinds' Describe methods set the
 * anchor, record their own header bytes and share DescribeColumns.
 */
#include "varnel/sstable/colblk/dump.h"

#include "platform/text/text.h"
#include "varnel/sstable/colblk/bitmap.h"
#include "varnel/sstable/colblk/data_block.h"
#include "varnel/sstable/colblk/index_block.h"
#include "varnel/sstable/colblk/keyspan_block.h"
#include "varnel/sstable/colblk/raw_bytes.h"
#include "varnel/sstable/colblk/uints.h"

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

namespace {

using ull = unsigned long long;

// The formatters below peek at an encoding byte before they call a decoder, so this check has to
// come first.
platform::Error NeedByte(const binfmt::Formatter& f, const char* what) {
  if (f.Remaining() == 0)
    return errors::Newf("%s at offset %zu outside the data", what, f.Offset());
  return {};
}

}  // namespace

std::string DefaultSliceFormatter(std::string_view s) {
  for (unsigned char c : s) {
    // One byte outside 32 to 126 quotes the whole string. A lone double quote is printable and
    // passes through as it is.
    if (c < 32 || c > 126) return platform::text::Quote(s);
  }
  return std::string(s);
}

platform::Error UintsToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int rows,
                                    const UintPrinter& print) {
  // With no rows nothing is recorded and the cursor stays put, so the end check in
  // FormatColumnChecked passes only for an empty page.
  if (rows == 0) return {};
  if (platform::Error err = NeedByte(*f, "uint column"); err) return err;
  const UintEncoding e(static_cast<uint8_t>(f->PeekUint(1)));
  // The message is the bare byte in decimal, so 0x88 reads 136. Nothing has been recorded yet, and
  // the cursor still stands on that byte.
  if (!e.IsValid()) return errors::Newf("%d", e.Byte());
  // Decoding first vouches for every byte the lines below cover.
  const uint32_t rel = static_cast<uint32_t>(f->RelativeOffset());
  uint32_t end = 0;
  // Below, u supplies just the base. The row values are read again through the formatter, so that
  // a line shows the stored number beside its own bytes.
  auto u = DecodeUnsafeUints(f->RelativeData(), rel, rows, &end);
  if (!u) return u.error();
  f->HexBytesln(1, "encoding: %s", e.String().c_str());
  if (e.IsDelta()) f->HexBytesln(8, "64-bit constant: %llu", static_cast<ull>(u->Base()));
  const int w = e.Width();
  // Width 0 means no bytes per row: the column ends after the encoding byte, or after the constant
  // if it has one.
  if (w > 0) {
    const size_t at = f->RelativeOffset();
    // For two-byte values with the encoding byte at 48, at is 49, Align gives 50 and pad is 1.
    const size_t pad = Align(static_cast<uint32_t>(at), static_cast<uint32_t>(w)) - at;
    if (pad > 0) f->HexBytesln(pad, "padding (aligning to %d-bit boundary)", w * 8);
    for (int i = 0; i < rows; i++) {
      const uint64_t stored = f->PeekUint(w);
      const uint64_t base = u->Base();
      std::string v;
      if (print) {
        // A custom printer gets the logical value, base included, and never sees the stored
        // difference.
        v = print(stored + base);
      } else if (base != 0) {
        v = errors::Format("%llu + %llu = %llu", static_cast<ull>(stored), static_cast<ull>(base),
                           static_cast<ull>(stored + base));
      } else {
        v = errors::Format("%llu", static_cast<ull>(stored));
      }
      // Recording the line moves the cursor on by w, which is what makes the next PeekUint read
      // the next row.
      f->HexBytesln(static_cast<size_t>(w), "data[%d] = %s", i, v.c_str());
    }
  }
  f->ToTreePrinter(tp);
  return {};
}

// Unlike the other column formatters, this one has no early return for zero rows: it needs an
// encoding byte even then.
platform::Error BitmapToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int rows) {
  if (platform::Error err = NeedByte(*f, "bitmap"); err) return err;
  const uint64_t enc = f->PeekUint(1);
  if (enc == 0x01) {
    f->HexBytesln(1, "zero bitmap encoding");
    f->ToTreePrinter(tp);
    return {};
  }
  if (enc != 0x00) return errors::Newf("unknown bitmap encoding %d", static_cast<int>(enc));
  const uint32_t rel = static_cast<uint32_t>(f->RelativeOffset());
  uint32_t end = 0;
  auto b = DecodeBitmap(f->RelativeData(), rel, rows, &end);
  if (!b) return b.error();
  // Recorded after DecodeBitmap has succeeded, so a bitmap that does not fit leaves no lines
  // behind.
  f->HexBytesln(1, "default bitmap encoding");
  // The words start at the next multiple of 8 after the encoding byte: with rel 18, Align(19, 8)
  // is 24 and pad is 5.
  const size_t pad = Align(rel + 1, 8) - (rel + 1);
  if (pad > 0) f->HexBytesln(pad, "padding to align to 64-bit boundary");
  const int words = (rows + 63) / 64;
  for (int i = 0; i < words; i++) f->Line(8).Binary(8).Done("bitmap word %d", i);
  // One summary word covers up to 64 bitmap words, so 65 rows give two words and one summary. The
  // label names the full range of 64 even when fewer words exist.
  for (int k = 0; k < (words + 63) / 64; k++) {
    f->Line(8).Binary(8).Done("bitmap summary word %d-%d", 64 * k, 64 * k + 63);
  }
  f->ToTreePrinter(tp);
  return {};
}

namespace {

// The offsets table and the data of a raw-bytes layout of slices strings at the formatter's
// offset; data_lines records the lines of the data, which the formatter stands at.
platform::Error RawSlicesToBinFormatter(
    binfmt::Formatter* f, treeprinter::Node tp, int slices,
    const std::function<void(const RawBytes&, uint32_t data_start)>& data_lines) {
  const std::string_view data = f->RelativeData();
  uint32_t end = 0;
  auto raw = DecodeRawBytes(data, static_cast<uint32_t>(f->RelativeOffset()), slices, &end);
  if (!raw) return raw.error();
  // The pointer becomes an offset from the anchor, which the table prints as the overall position:
  // offset 1 with data starting at 22 shows 23.
  const uint32_t data_start = static_cast<uint32_t>(raw->DataStart() - data.data());
  // Strings are bounded by offsets on both sides, hence one more offset than slices. This call
  // also flushes its lines, so what is recorded next belongs to the data node.
  platform::Error err =
      UintsToBinFormatter(f, tp.Child("offsets table"), slices + 1, [&](uint64_t v) {
        return errors::Format("%llu [%llu overall]", static_cast<ull>(v),
                              static_cast<ull>(v + data_start));
      });
  if (err) return err;
  data_lines(*raw, data_start);
  f->ToTreePrinter(tp.Child("data"));
  return {};
}

}  // namespace

platform::Error RawBytesToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int rows,
                                       const SliceFormatter& fmt) {
  if (rows == 0) return {};
  // The conditional yields a temporary, which the reference keeps alive until the function
  // returns, past the call that runs the lambda.
  const SliceFormatter& print = fmt ? fmt : SliceFormatter(DefaultSliceFormatter);
  return RawSlicesToBinFormatter(f, tp, rows, [&](const RawBytes& raw, uint32_t) {
    for (int i = 0; i < rows; i++) {
      const std::string_view s = raw.At(i);
      // An empty string still gets a line, with a range of zero length, so the row numbers stay
      // complete.
      f->HexBytesln(s.size(), "data[%d]: %s", i, print(s).c_str());
    }
  });
}

platform::Error PrefixBytesToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int rows,
                                          const SliceFormatter& fmt) {
  if (rows == 0) return {};
  const SliceFormatter print = fmt ? fmt : SliceFormatter(DefaultSliceFormatter);
  if (platform::Error err = NeedByte(*f, "prefixbytes"); err) return err;
  // Decoding the whole column first checks the shift and the row arithmetic.
  uint32_t end = 0;
  auto p =
      DecodePrefixBytes(f->RelativeData(), static_cast<uint32_t>(f->RelativeOffset()), rows, &end);
  if (!p) return p.error();
  const uint32_t shift = static_cast<uint8_t>(f->PeekUint(1));
  const int bundle = 1 << shift;
  // A bundle adds one slice for its prefix: 6 rows in bundles of 2 make 3 bundles and 9 slices.
  // The block prefix is not among them.
  const int slices = rows + p->BundleCount();
  f->HexBytesln(1, "bundle size: %d", bundle);
  f->ToTreePrinter(tp);
  return RawSlicesToBinFormatter(f, tp, slices, [&](const RawBytes& raw, uint32_t) {
    // The first offset in the table is where slice 0 begins, so the bytes ahead of it are the
    // block prefix.
    const uint32_t shared = raw.Offsets(0).first;
    f->HexBytesln(shared, "data[00]: %s (block prefix)", print(raw.Slice(0, shared)).c_str());
    size_t bundle_prefix = 0;
    for (int j = 0; j < slices; j++) {
      const std::string_view s = raw.At(j);
      // A bundle takes bundle + 1 slices, prefix first: with bundles of 2, j = 0, 3 and 6 are
      // prefixes. Labels use j + 1 because data[00] is the block prefix. Since j = 0 lands here,
      // bundle_prefix is set before a suffix needs it.
      if (j % (bundle + 1) == 0) {
        bundle_prefix = s.size();
        f->HexBytesln(s.size(), "data[%02d]: %s%s (bundle prefix)", j + 1,
                      std::string(shared, '.').c_str(), print(s).c_str());
      } else if (s.empty()) {
        // The dots stand for the block and bundle prefix bytes that the key shares. The slice
        // printer is not called for an empty suffix.
        f->HexBytesln(0, "data[%02d]: %s", j + 1, std::string(shared + bundle_prefix, '.').c_str());
      } else {
        f->HexBytesln(s.size(), "data[%02d]: %s%s", j + 1,
                      std::string(shared + bundle_prefix, '.').c_str(), print(s).c_str());
      }
    }
  });
}

// A formatter finds its end from the column's encoding, while end comes from the page starts in
// the header. Comparing them stops the dump before the next column is read from the wrong place.
platform::Error FormatColumnChecked(
    binfmt::Formatter* f, treeprinter::Node tp, int col, DataType t, uint32_t end,
    const std::function<platform::Error(binfmt::Formatter*, treeprinter::Node)>& format) {
  const std::string name = DataTypeString(t);
  treeprinter::Node n = tp.Childf("data for column %d (%s)", col, name.c_str());
  if (platform::Error err = format(f, n); err) return err;
  const size_t at = f->RelativeOffset();
  if (at > end) {
    return errors::AssertionFailedf(
        "expected f.Offset() = %u, but found %zu; did column %s format too many bytes?", end, at,
        name.c_str());
  }
  if (at < end) {
    return errors::AssertionFailedf(
        "expected f.Offset() = %u, but found %zu; did column %s format too few bytes?", end, at,
        name.c_str());
  }
  return {};
}

// Expects the cursor just past the custom header. It covers 7 bytes plus 5 per column, so 4
// columns take 27.
void BlockDecoder::HeaderToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp) const {
  f->HexBytesln(1, "version %d", header_.version);
  f->HexBytesln(2, "%d columns", header_.columns);
  f->HexBytesln(4, "%u rows", header_.rows);
  for (int i = 0; i < header_.columns; i++) {
    f->HexBytesln(1, "col %d: %s", i, DataTypeString(GetDataType(i)).c_str());
    f->HexBytesln(4, "col %d: page start %u", i, PageStart(i));
  }
  f->ToTreePrinter(tp.Child("columnar block header"));
}

// The row count comes from the caller because keyspan boundary columns do not have Rows() rows.
platform::Error BlockDecoder::ColumnToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp,
                                                   int col, int rows) const {
  if (col < 0 || col >= header_.columns) {
    return errors::Newf("column %d is out of range [0, %d)", col, header_.columns);
  }
  if (f->RelativeOffset() != PageStart(col)) {
    return errors::Newf("column %d begins at offset %u, but the dump stands at %zu", col,
                        PageStart(col), f->RelativeOffset());
  }
  const DataType t = GetDataType(col);
  std::function<platform::Error(binfmt::Formatter*, treeprinter::Node)> format;
  switch (t) {
    case DataType::kBool:
      format = [rows](binfmt::Formatter* f, treeprinter::Node n) {
        return BitmapToBinFormatter(f, n, rows);
      };
      break;
    case DataType::kUint:
      format = [rows](binfmt::Formatter* f, treeprinter::Node n) {
        return UintsToBinFormatter(f, n, rows);
      };
      break;
    case DataType::kBytes:
      format = [rows](binfmt::Formatter* f, treeprinter::Node n) {
        return RawBytesToBinFormatter(f, n, rows);
      };
      break;
    case DataType::kPrefixBytes:
      format = [rows](binfmt::Formatter* f, treeprinter::Node n) {
        return PrefixBytesToBinFormatter(f, n, rows);
      };
      break;
    // The type byte comes from the block itself, so a value with no case above can get this far.
    default:
      return errors::New("unimplemented");
  }
  // For the last column this asks for the page start one past the final index, which has to be the
  // end of the column data.
  return FormatColumnChecked(f, tp, col, t, PageStart(col + 1), format);
}

platform::Result<std::string> BlockDecoder::FormattedString() const {
  binfmt::Formatter f(Data());
  treeprinter::Node tp = treeprinter::New();
  treeprinter::Node n = tp.Child("block");
  if (custom_header_size_ > 0) {
    f.HexBytesln(custom_header_size_, "custom header");
    f.ToTreePrinter(n);
  }
  HeaderToBinFormatter(&f, n);
  for (int col = 0; col < header_.columns; col++) {
    if (platform::Error err = ColumnToBinFormatter(&f, n, col, Rows()); err) {
      return platform::Unexpected(err);
    }
  }
  f.HexBytesln(1, "block trailer padding");
  f.ToTreePrinter(n);
  return tp.String();
}

platform::Error DescribeColumns(const BlockDecoder& d, binfmt::Formatter* f, treeprinter::Node n,
                                const std::function<int(int col)>& rows) {
  // Hands over the caller's header lines first, so that they appear above the columnar header in
  // the tree.
  f->ToTreePrinter(n);
  d.HeaderToBinFormatter(f, n);
  for (int col = 0; col < d.GetHeader().columns; col++) {
    if (platform::Error err = d.ColumnToBinFormatter(f, n, col, rows(col)); err) return err;
  }
  f->HexBytesln(1, "block padding byte");
  f->ToTreePrinter(n);
  return {};
}

platform::Error DataBlockDecoder::Describe(binfmt::Formatter* f, treeprinter::Node tp) const {
  // Page starts count from the block's first byte, so the anchor must be set before the cursor
  // moves.
  f->SetAnchorOffset();
  treeprinter::Node n = tp.Child("data block header");
  // The custom header ends with the four-byte maximum key length; whatever comes before it belongs
  // to the key schema.
  const uint32_t schema_header = d_.CustomHeaderSize() - 4;
  if (schema_header > 0) f->HexBytesln(schema_header, "key schema header");
  f->HexBytesln(4, "maximum key length: %u", maximum_key_length_);
  return DescribeColumns(d_, f, n, [&](int) { return d_.Rows(); });
}

platform::Result<std::string> IndexBlockDecoder::DebugString() const {
  return DebugStringOf(*this, bd_.Data(), "index-block-decoder");
}

platform::Error IndexBlockDecoder::Describe(binfmt::Formatter* f, treeprinter::Node tp) const {
  f->SetAnchorOffset();
  return DescribeColumns(bd_, f, tp.Child("index block header"), [&](int) { return bd_.Rows(); });
}

platform::Result<std::string> KeyspanDecoder::DebugString() const {
  return DebugStringOf(*this, d_.Data(), "keyspan-decoder");
}

platform::Error KeyspanDecoder::Describe(binfmt::Formatter* f, treeprinter::Node tp) const {
  f->SetAnchorOffset();
  treeprinter::Node n = tp.Child("keyspan block header");
  // A span from a to c with one key counts 2 here, while the header below says 1 row.
  f->HexBytesln(4, "user key count: %d", boundary_keys_count_);
  // The boundary columns have a row per boundary, the others a row per key.
  return DescribeColumns(d_, f, n,
                         [&](int col) { return col < 2 ? boundary_keys_count_ : d_.Rows(); });
}

}  // namespace varnel::sstable::colblk
