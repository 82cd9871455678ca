// Fragmenter: cuts a stream of possibly overlapping spans, added in order of their start
// keys, into non-overlapping fragments. Every start and end boundary becomes a cut, and each
// fragment carries the keys of all spans covering it, newest first.
//
// Ownership: an emitted fragment's bounds and its keys' bytes refer to the spans that were
// added, so the caller keeps those alive as long as it keeps the fragments; each fragment's
// key list is its own. One task at a time; not reusable after Finish.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

class Fragmenter {
 public:
  // Filled in by the caller before the first Add.
  Compare cmp;
  FormatKey format;  // used only in panic messages
  std::function<void(Span)> emit;

  // Adds a span; may emit fragments that end at or before the span's start.
  void Add(const Span& span);
  // Emits everything still pending and finishes the fragmenter.
  void Finish();
  // Emits everything before key and keeps the parts after it pending.
  void Truncate(std::string_view key);
  bool Empty() const { return finished_ || pending_.empty(); }
  // The common start of the pending spans; nullopt when none are pending.
  std::optional<std::string_view> Start() const;

 private:
  struct Piece {
    std::string_view start;
    std::string_view end;
    std::vector<Key> keys;
  };
  void TruncateAndFlush(std::string_view key);
  void Flush(std::vector<Piece>* list, std::optional<std::string_view> last_key);
  std::string Fmt(std::string_view key) const;

  std::vector<Piece> pending_;
  std::vector<Piece> done_buf_;
  std::vector<Key> flush_buf_;
  std::optional<std::string> flushed_key_;
  bool finished_ = false;
};

}  // namespace varnel::keyspan
