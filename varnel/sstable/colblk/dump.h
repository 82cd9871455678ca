// Annotated byte dumps of columns, for layout descriptions and debugging. Each formatter
// starts where its column begins (the formatter's current offset, with alignment counted
// from its anchor, the block's first byte), records one line per field and hands the lines
// to the tree node. A column that does not decode gives its error and records nothing past
// the bytes it could vouch for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/binfmt/binfmt.h"
#include "varnel/internal/treeprinter/treeprinter.h"
#include "varnel/sstable/colblk/block.h"

namespace varnel::sstable::colblk {

using UintPrinter = std::function<std::string(uint64_t)>;
using SliceFormatter = std::function<std::string(std::string_view)>;

// The bytes as text when every byte is printable ASCII, otherwise quoted with escapes.
std::string DefaultSliceFormatter(std::string_view s);

// print, when given, replaces the default "%d" / "%d + %d = %d" rendering of each value.
platform::Error UintsToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int rows,
                                    const UintPrinter& print = nullptr);
platform::Error BitmapToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int rows);
platform::Error RawBytesToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int rows,
                                       const SliceFormatter& fmt = nullptr);
platform::Error PrefixBytesToBinFormatter(binfmt::Formatter* f, treeprinter::Node tp, int rows,
                                          const SliceFormatter& fmt = nullptr);

// Runs format over column col (of type t) and checks that it stopped exactly at end.
platform::Error FormatColumnChecked(
    binfmt::Formatter* f, treeprinter::Node tp, int col, DataType t, uint32_t end,
    const std::function<platform::Error(binfmt::Formatter*, treeprinter::Node)>& format);

// The header and columns of a block after its kind's own header lines, which are already
// recorded in f; rows gives each column's row count.
platform::Error DescribeColumns(const BlockDecoder& d, binfmt::Formatter* f, treeprinter::Node n,
                                const std::function<int(int col)>& rows);

// A decoder's Describe of data, as a tree under a root node.
template <typename D>
platform::Result<std::string> DebugStringOf(const D& d, std::string_view data, const char* root) {
  binfmt::Formatter f(data);
  f.LineWidth(20);
  treeprinter::Node tp = treeprinter::New();
  if (platform::Error err = d.Describe(&f, tp.Child(root)); err) return platform::Unexpected(err);
  return tp.String();
}

}  // namespace varnel::sstable::colblk
