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

}  // namespace varnel::sstable::colblk
