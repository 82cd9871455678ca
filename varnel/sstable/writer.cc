/*
 * Picks the raw writer for a table format and wraps it for callers that have only user keys. Point
 * keys and range deletions go straight to rw_. Range keys are copied and given to fragmenter_,
 * which calls EncodeFragment for each finished piece; that callback returns nothing, so its
 * failures are kept in err_ and come out through Error or Close. Close has to flush the fragmenter
 * before it closes rw_, or the pending range keys would be lost.
 */
#include "varnel/sstable/writer.h"

#include <cstring>

#include "varnel/sstable/column_writer.h"
#include "varnel/sstable/row_writer.h"

namespace varnel::sstable {

using Kind = base::InternalKeyKind;

std::unique_ptr<RawWriter> NewRawWriterWithCPUMeasurer(std::unique_ptr<objstorage::Writable> w,
                                                       const WriterOptions& opts,
                                                       base::CPUMeasurer* cpu) {
  if (opts.table_format >= TableFormat::kVarnelV5) {
    return std::make_unique<RawColumnWriter>(std::move(w), opts, cpu);
  }
  return std::make_unique<RawRowWriter>(std::move(w), opts.EnsureDefaults());
}

Writer::Writer(std::unique_ptr<objstorage::Writable> w, const WriterOptions& o) {
  const WriterOptions opts = o.EnsureDefaults();
  // Static, so that it outlives every raw writer that holds a pointer to it.
  static base::NoopCPUMeasurer noop;
  rw_ = NewRawWriterWithCPUMeasurer(std::move(w), opts, &noop);
  comparer_ = opts.comparer;
  is_strict_obsolete_ = opts.is_strict_obsolete;
  fragmenter_.cmp = comparer_->Compare;
  fragmenter_.format = comparer_->FormatKey;
  fragmenter_.emit = [this](keyspan::Span s) { EncodeFragment(std::move(s)); };
}

platform::Error Writer::Error() const {
  platform::Error raw = rw_->Error();
  if (raw && err_) return platform::errors::WithSecondary(raw, err_);
  return raw ? raw : err_;
}

platform::Error Writer::AddPoint(std::string_view key, Kind kind, std::string_view value) {
  if (platform::Error err = Error(); err) return err;
  // This refusal is returned but not kept in err_, so the writer stays usable.
  if (is_strict_obsolete_) return platform::errors::New("use AddWithForceObsolete");
  return rw_->Add(base::MakeInternalKey(key, 0, kind), value, false);
}

platform::Error Writer::Set(std::string_view key, std::string_view value) {
  return AddPoint(key, Kind::kSet, value);
}

platform::Error Writer::Delete(std::string_view key) { return AddPoint(key, Kind::kDelete, {}); }

platform::Error Writer::Merge(std::string_view key, std::string_view value) {
  return AddPoint(key, Kind::kMerge, value);
}

platform::Error Writer::DeleteRange(std::string_view start, std::string_view end) {
  if (platform::Error err = Error(); err) return err;
  keyspan::Span s(start, end, {keyspan::Key(base::MakeTrailer(0, Kind::kRangeDelete))});
  return rw_->EncodeSpan(s);
}

std::string_view Writer::Copy(std::string_view b) {
  if (b.empty()) return {};
  if (rk_cap_ - rk_len_ < b.size()) {
    // The first copy, of 10 bytes, allocates max(0, 84) = 84; a 100-byte string after it gets
    // max(168, 264) = 264. The unused tail of the old buffer is given up.
    const size_t cap = std::max(2 * rk_cap_, 2 * b.size() + 64);
    rk_bufs_.push_back(std::make_unique<char[]>(cap));
    rk_cap_ = cap;
    rk_len_ = 0;
  }
  char* p = rk_bufs_.back().get() + rk_len_;
  std::memcpy(p, b.data(), b.size());
  rk_len_ += b.size();
  return std::string_view(p, b.size());
}

platform::Error Writer::AddRangeKey(std::string_view start, std::string_view end,
                                    keyspan::Key key) {
  if (fragmenter_finished_) return Error();
  if (comparer_->Compare(start, end) >= 0) {
    return platform::errors::New("varnel: start key must be strictly less than end key");
  }
  // A start equal to the pending one is allowed; only an earlier one is refused.
  if (std::optional<std::string_view> pending = fragmenter_.Start();
      pending.has_value() && comparer_->Compare(*pending, start) > 0) {
    return platform::errors::Newf("varnel: spans must be added in order: %s > %s",
                                  comparer_->FormatKey(*pending).c_str(),
                                  comparer_->FormatKey(start).c_str());
  }
  // The fragmenter holds spans past this call, so they must not refer to the caller's memory.
  key.suffix = Copy(key.suffix);
  key.value = Copy(key.value);
  fragmenter_.Add(keyspan::Span(Copy(start), Copy(end), {key}));
  // Add can emit earlier fragments, and a failure there shows only in the stored errors.
  return Error();
}

platform::Error Writer::RangeKeySet(std::string_view start, std::string_view end,
                                    std::string_view suffix, std::string_view value) {
  return AddRangeKey(start, end,
                     keyspan::Key(base::MakeTrailer(0, Kind::kRangeKeySet), suffix, value));
}

platform::Error Writer::RangeKeyUnset(std::string_view start, std::string_view end,
                                      std::string_view suffix) {
  return AddRangeKey(start, end, keyspan::Key(base::MakeTrailer(0, Kind::kRangeKeyUnset), suffix));
}

platform::Error Writer::RangeKeyDelete(std::string_view start, std::string_view end) {
  return AddRangeKey(start, end, keyspan::Key(base::MakeTrailer(0, Kind::kRangeKeyDelete)));
}

void Writer::EncodeFragment(keyspan::Span span) {
  keyspan::SortKeysByTrailerAndSuffix(comparer_->CompareRangeSuffixes, span.keys);
  // Once an error stands, later fragments are dropped, so err_ keeps the first failure.
  if (Error()) return;
  if (platform::Error err = rw_->EncodeSpan(span); err) err_ = err;
}

platform::Error Writer::Close() {
  // After an error the pending range keys are dropped, but the raw writer is still closed below. A
  // second Close finds the closed writer's error and skips this block too.
  if (!Error()) {
    if (fragmenter_finished_) platform::ThrowPanic("varnel: span fragmenter already finished");
    fragmenter_.Finish();
    fragmenter_finished_ = true;
  }
  platform::Error err = rw_->Close();
  // A failed EncodeSpan can stand both in err_ and in the raw writer; the comparison keeps an
  // error from being attached to itself.
  if (err && err_ && !(err == err_)) return platform::errors::WithSecondary(err, err_);
  return err ? err : err_;
}

}  // namespace varnel::sstable
