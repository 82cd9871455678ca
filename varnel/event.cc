/*
 * Turns the engine's event records into log text and completes or combines the listeners that
 * receive them. Each record's SafeFormat writes its line into a redact::Printer, and String() runs
 * that same method through Plain, so the two cannot differ in wording. Records that serve several
 * stages of a job pick their text from err first, then done. EnsureDefaults fills empty callbacks
 * so that they can be called without a check, and TeeEventListener relies on it before it forwards
 * events to two listeners.
 */
#include "varnel/event.h"

#include <cmath>

#include "platform/text/text.h"
#include "varnel/format_major_version.h"
#include "varnel/internal/humanize/humanize.h"

namespace varnel {

namespace {

using redact::Printer;

std::string Bytes(uint64_t n) { return humanize::ByteUnits.Uint64(n).text; }

double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

uint64_t TotalSize(const std::vector<TableInfo>& tables) {
  uint64_t n = 0;
  for (const TableInfo& t : tables) n += t.size;
  return n;
}

// Bytes per second over d; a zero duration shows the bytes themselves rather than a
// meaningless infinity.
std::string Rate(uint64_t bytes, std::chrono::nanoseconds d) {
  // Also covers a negative duration. Callers append "/s" themselves, so 3000 bytes over zero time
  // reads as the size of 3000 bytes per second.
  if (d.count() <= 0) return Bytes(bytes);
  double r = static_cast<double>(bytes) / Seconds(d);
  // The constant is 2^64 as a double. Converting a double that large to uint64_t is undefined in
  // C++, so the rate is capped first. For example, 2^40 bytes in 1 ns is about 1.1e21 per second
  // and becomes UINT64_MAX, while 3000 bytes in 2 s gives 1500.
  return Bytes(r >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<uint64_t>(r));
}

// The prefix ends in a space, so the text after it starts directly. The cast makes the argument
// match %lld whatever the width of JobID.
void Job(Printer& p, JobID id) { p.Safef("[JOB %lld] ", static_cast<long long>(id)); }

// Works for any record with a SafeFormat(Printer&) const method; the String() members are built on
// it.
std::string Plain(const auto& record) {
  Printer p;
  record.SafeFormat(p);
  return p.PlainText();
}

// Joins the inputs as "L0 [...] ... + L6 [...] ...", with the separator only between entries; an
// empty list prints nothing.
void LevelInfos(Printer& p, const std::vector<LevelInfo>& levels) {
  for (size_t i = 0; i < levels.size(); i++) {
    if (i > 0) p.Safe(" + ");
    levels[i].SafeFormat(p);
  }
}

void Annotations(Printer& p, const std::vector<std::string>& a) {
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) p.Unsafe(" ");
    p.Safe(a[i]);
  }
}

}  // namespace

// Keeps the order of the tables. An empty list gives an empty string, so callers that add brackets
// show "[]".
std::string FormatFileNums(const std::vector<TableInfo>& tables) {
  std::string s;
  for (size_t i = 0; i < tables.size(); i++) {
    if (i > 0) s.push_back(' ');
    s += base::String(tables[i].file_num);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Texts

base::UserKeyBounds DataCorruptionInfo::Bounds() const {
  // A missing start or end key stays unset, which keeps that side unbounded instead of turning it
  // into an empty key. The end kind is carried over even without an end key, so SetBounds followed
  // by Bounds gives back the same range.
  base::UserKeyBounds b;
  if (bounds_start.has_value()) b.start = *bounds_start;
  if (bounds_end.has_value()) b.end.key = *bounds_end;
  b.end.kind = bounds_end_kind;
  return b;
}

// Builds std::string copies of the keys, so the record does not depend on the memory behind b. An
// absent key clears any earlier value, which lets a record be set more than once.
void DataCorruptionInfo::SetBounds(const base::UserKeyBounds& b) {
  bounds_start = b.start.has_value() ? std::optional<std::string>(*b.start) : std::nullopt;
  bounds_end = b.end.key.has_value() ? std::optional<std::string>(*b.end.key) : std::nullopt;
  bounds_end_kind = b.end.kind;
}

// The bounds hold user keys and the details are free error text, so both go in through Unsafe; the
// path and the quoted locator go in through Safe.
void DataCorruptionInfo::SafeFormat(Printer& p) const {
  p.Safe("on-disk corruption: ");
  p.Safe(path);
  if (is_remote) {
    p.Safe(" (remote locator ");
    p.Safe(platform::text::Quote(locator));
    p.Safe(")");
  }
  p.Safe("; bounds: ");
  p.Unsafe(Bounds().String());
  p.Safe("; details: ");
  p.Unsafe(details.Message());
}
std::string DataCorruptionInfo::String() const { return Plain(*this); }

void LevelInfo::SafeFormat(Printer& p) const {
  // The strings behind the c_str() pointers are temporaries that live until the end of this full
  // expression, so they must be built inside the call and not kept as pointers beforehand.
  p.Safef("L%lld [%s] (%s) Score=%.2f", static_cast<long long>(level),
          FormatFileNums(tables).c_str(), Bytes(TotalSize(tables)).c_str(), score);
}
std::string LevelInfo::String() const { return Plain(*this); }

void BlobFileCreateInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  p.Safef("%s: blob file created %s", reason.c_str(), base::String(file_num).c_str());
}
std::string BlobFileCreateInfo::String() const { return Plain(*this); }

namespace {

// The deletion lines: "<what> delete error <num>: <err>" (with_num) or "<what> delete error:
// <err>", else "<what> deleted <num>".
void DeleteLine(Printer& p, const FileEventInfo& i, const char* what, bool num_in_error) {
  Job(p, i.job_id);
  if (i.err) {
    // Only the failure line depends on the flag: tables and blob files name the file there, the
    // MANIFEST and WAL lines leave the number out. The success line carries it for all of them.
    if (num_in_error) {
      p.Safef("%s delete error %s: ", what, base::String(i.file_num).c_str());
    } else {
      p.Safef("%s delete error: ", what);
    }
    p.Unsafe(i.err.Message());
    return;
  }
  p.Safef("%s deleted %s", what, base::String(i.file_num).c_str());
}

}  // namespace

void BlobFileDeleteInfo::SafeFormat(Printer& p) const { DeleteLine(p, *this, "blob file", true); }
std::string BlobFileDeleteInfo::String() const { return Plain(*this); }

void ManifestCreateInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  if (err) {
    p.Safe("MANIFEST create error: ");
    p.Unsafe(err.Message());
    return;
  }
  p.Safef("MANIFEST created %s", base::String(file_num).c_str());
}
std::string ManifestCreateInfo::String() const { return Plain(*this); }

void ManifestDeleteInfo::SafeFormat(Printer& p) const { DeleteLine(p, *this, "MANIFEST", false); }
std::string ManifestDeleteInfo::String() const { return Plain(*this); }

void TableDeleteInfo::SafeFormat(Printer& p) const { DeleteLine(p, *this, "sstable", true); }
std::string TableDeleteInfo::String() const { return Plain(*this); }

void WALDeleteInfo::SafeFormat(Printer& p) const { DeleteLine(p, *this, "WAL", false); }
std::string WALDeleteInfo::String() const { return Plain(*this); }

void BlobFileRewriteInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  const std::string in_id = base::String(input.blob_file_id);
  const std::string in_num = base::String(input.disk_file_num);
  // The error is tested before done, so a rewrite that ended in failure is reported as an error
  // even if done is set. The output ids are read only in the done branch.
  if (err) {
    p.Safef("blob file (%s, %s) rewrite error: ", in_id.c_str(), in_num.c_str());
    p.Unsafe(err.Message());
    return;
  }
  if (done) {
    p.Safef("rewrote blob file (%s, %s) -> (%s, %s), in %.1fs (%.1fs total)", in_id.c_str(),
            in_num.c_str(), base::String(output.blob_file_id).c_str(),
            base::String(output.disk_file_num).c_str(), Seconds(duration), Seconds(total_duration));
    return;
  }
  p.Safef("rewriting blob file %s (physical file %s)", in_id.c_str(), in_num.c_str());
}
std::string BlobFileRewriteInfo::String() const { return Plain(*this); }

void CompactionInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  // An error replaces the whole description: inputs, annotations and ratios are left out, and only
  // the reason and the target level remain.
  if (err) {
    p.Safef("compaction(%s) to L%lld error: ", reason.c_str(),
            static_cast<long long>(output.level));
    p.Unsafe(err.Message());
    return;
  }
  // The format is chosen at run time, so both strings must keep exactly one %s to match the single
  // argument.
  p.Safef(done ? "compacted(%s) " : "compacting(%s) ", reason.c_str());
  if (!annotations.empty()) {
    Annotations(p, annotations);
    p.Safe(" ");
  }
  LevelInfos(p, input);
  // The begin event ends here with the overlap ratios, before the output tables, durations and
  // rate are used; the end event shows those and omits the ratios.
  if (!done) {
    p.Safe("; OverlappingRatio: Single ");
    p.Unsafef("%.2f", single_level_overlapping_ratio);
    p.Safe(", Multi ");
    p.Unsafef("%.2f", multi_level_overlapping_ratio);
    return;
  }
  const uint64_t out = TotalSize(output.tables);
  // The rate divides by duration, not total_duration. With 10 MB written, a duration of 2 s and a
  // total of 5 s, it shows 5 MB per second.
  p.Safef(" -> L%lld [%s] (%s), in %.1fs (%.1fs total), output rate %s/s",
          static_cast<long long>(output.level), FormatFileNums(output.tables).c_str(),
          Bytes(out).c_str(), Seconds(duration), Seconds(total_duration),
          Rate(out, duration).c_str());
}
std::string CompactionInfo::String() const { return Plain(*this); }

void FlushInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  if (err) {
    p.Safe("flush error: ");
    p.Unsafe(err.Message());
    return;
  }
  // Only an input of exactly one drops the "s"; zero takes the plural.
  const char* plural = input == 1 ? "" : "s";
  const long long n = static_cast<long long>(input);
  // When the flush begins there are no outputs to list, so the text counts inputs only. Ingested
  // tables are shown without a size or a target level, while memtables go to L0.
  if (!done) {
    if (ingest) {
      p.Safef("flushing %lld ingested table%s", n, plural);
    } else {
      p.Safef("flushing %lld memtable%s (%s) to L0", n, plural, Bytes(input_bytes).c_str());
    }
    return;
  }
  const uint64_t out = TotalSize(output);
  if (ingest) {
    p.Safef("flushed %zu ingested flushable%s", output.size(), plural);
    // Driven by the levels, with output[i] taken as the table for ingest_levels[i], so the two
    // lists must keep the same order. A level without a matching output prints an empty file
    // number and size 0 instead of reading past the end. Levels 0 and 6 give " L0:... (...) +
    // L6:... (...)".
    for (size_t i = 0; i < ingest_levels.size(); i++) {
      p.Safe(i > 0 ? " + L" : " L");
      p.Unsafef("%lld", static_cast<long long>(ingest_levels[i]));
      const TableInfo* t = i < output.size() ? &output[i] : nullptr;
      p.Safef(":%s (%s)", t ? base::String(t->file_num).c_str() : "",
              Bytes(t ? t->size : 0).c_str());
    }
    p.Safef(" in %.1fs (%.1fs total), output rate %s/s", Seconds(duration), Seconds(total_duration),
            Rate(out, duration).c_str());
    return;
  }
  p.Safef("flushed %lld memtable%s (%s) to L0 [%s] (%s), in %.1fs (%.1fs total), output rate %s/s",
          n, plural, Bytes(input_bytes).c_str(), FormatFileNums(output).c_str(), Bytes(out).c_str(),
          Seconds(duration), Seconds(total_duration), Rate(out, duration).c_str());
}
std::string FlushInfo::String() const { return Plain(*this); }

// The branches are tried in the order error, done, restart, start. Since done comes before the
// restart count, a download that finished after one restart is logged as finished, not as
// restarting.
void DownloadInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  const long long launched = static_cast<long long>(download_compactions_launched);
  if (err) {
    p.Safef("download error after %1.fs: ", Seconds(duration));
    p.Unsafe(err.Message());
  } else if (done) {
    p.Safef("download finished in %.1fs (launched %lld compactions)", Seconds(duration), launched);
  } else if (restart_count != 0) {
    p.Safef("restarting download (restart #%lld, time so far %.1fs, launched %lld compactions)",
            static_cast<long long>(restart_count), Seconds(duration), launched);
  } else {
    p.Safef("starting download for %zu spans", spans.size());
  }
}
std::string DownloadInfo::String() const { return Plain(*this); }

void TableCreateInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  p.Safef("%s: sstable created %s", reason.c_str(), base::String(file_num).c_str());
}
std::string TableCreateInfo::String() const { return Plain(*this); }

void TableIngestInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  if (err) {
    p.Safe("ingest error: ");
    p.Unsafe(err.Message());
    return;
  }
  // A flushable ingestion prints no level for its tables, only number and size. Otherwise each
  // table is prefixed with its own level, as in "ingested L6:... (...), L0:... (...)".
  p.Safe(flushable ? "ingested as flushable" : "ingested");
  for (size_t i = 0; i < tables.size(); i++) {
    if (i > 0) p.Safe(",");
    std::string level =
        flushable ? ""
                  : platform::errors::Format("L%lld:", static_cast<long long>(tables[i].level));
    p.Safef(" %s%s (%s)", level.c_str(), base::String(tables[i].info.file_num).c_str(),
            Bytes(tables[i].info.size).c_str());
  }
}
std::string TableIngestInfo::String() const { return Plain(*this); }

void TableStatsInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  p.Safe("all initial table stats loaded");
}
std::string TableStatsInfo::String() const { return Plain(*this); }

void TableValidatedInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  p.Safe("validated table: ");
  // A record without metadata still prints, with "<nil>" in its place.
  p.Unsafe(meta != nullptr ? meta->String() : "<nil>");
}
std::string TableValidatedInfo::String() const { return Plain(*this); }

void WALCreateInfo::SafeFormat(Printer& p) const {
  Job(p, job_id);
  // A failed creation is reported without file numbers, even if a recycled file was given. File
  // number 0 stands for no recycling.
  if (err) {
    p.Safe("WAL create error: ");
    p.Unsafe(err.Message());
  } else if (recycled_file_num != base::DiskFileNum{0}) {
    p.Safef("WAL created %s (recycled %s)", base::String(file_num).c_str(),
            base::String(recycled_file_num).c_str());
  } else {
    p.Safef("WAL created %s", base::String(file_num).c_str());
  }
}
std::string WALCreateInfo::String() const { return Plain(*this); }

// Has no job prefix, unlike the records that start with Job.
void WriteStallBeginInfo::SafeFormat(Printer& p) const {
  p.Safe("write stall beginning: ");
  p.Safe(reason);
}
std::string WriteStallBeginInfo::String() const { return Plain(*this); }

void LowDiskSpaceInfo::SafeFormat(Printer& p) const {
  p.Safef("available disk space under %lld%% (%s of %s)", static_cast<long long>(percent_threshold),
          Bytes(avail_bytes).c_str(), Bytes(total_bytes).c_str());
}
std::string LowDiskSpaceInfo::String() const { return Plain(*this); }

std::string String(APIMisuseKind k) {
  // There is no default case, so compilers that check enum switches can point out a kind added
  // later. A value outside the listed ones falls through to "unknown".
  switch (k) {
    case APIMisuseKind::kIneffectualSingleDelete:
      return "ineffectual SINGLEDEL";
    case APIMisuseKind::kNondeterministicSingleDelete:
      return "nondeterministic SINGLEDEL";
    case APIMisuseKind::kMissizedDelete:
      return "missized DELSIZED";
    case APIMisuseKind::kInvalidValue:
      return "invalid value";
  }
  return "unknown";
}

void PossibleAPIMisuseInfo::SafeFormat(Printer& p) const {
  switch (kind) {
    case APIMisuseKind::kIneffectualSingleDelete:
    case APIMisuseKind::kNondeterministicSingleDelete:
      // The qualified name is needed: inside this class the member String() hides the namespace
      // function that takes a kind.
      p.Safef("possible API misuse: %s (key=", varnel::String(kind).c_str());
      p.Unsafe(platform::text::Quote(user_key));
      p.Safe(")");
      return;
    case APIMisuseKind::kMissizedDelete:
    case APIMisuseKind::kInvalidValue:
      p.Safef("possible API misuse: %s (key=", varnel::String(kind).c_str());
      p.Unsafe(platform::text::Quote(user_key));
      p.Safe(", ");
      // Only these two kinds print extra_info; the single-delete kinds above end after the key.
      p.Redactable(extra_info);
      p.Safe(")");
      return;
  }
  // Reached only when kind holds none of the listed values; the key is then left out.
  p.Safe("invalid API misuse event");
}
std::string PossibleAPIMisuseInfo::String() const { return Plain(*this); }

// ---------------------------------------------------------------------------------------------
// Defaults and tees

namespace {

// Fills only an empty callback, so one set by the user stays. The generic lambda takes any
// arguments by const reference, which lets one template serve callbacks with different record
// types.
template <class F>
void Noop(F& f) {
  if (!f) f = [](const auto&...) {};
}

}  // namespace

// Calling this twice is harmless, but the first call decides: the callbacks it fills count as set,
// so a later call with another logger does not replace them. The logger is captured as a raw
// pointer and must outlive this listener and its copies.
void EventListener::EnsureDefaults(base::Logger* logger) {
  if (!background_error) {
    if (logger != nullptr) {
      background_error = [logger](const platform::Error& err) {
        logger->Errorf("background error: %s", err.Message().c_str());
      };
    } else {
      background_error = [](const platform::Error&) {};
    }
  }
  Noop(blob_file_created);
  Noop(blob_file_deleted);
  Noop(blob_file_rewrite_begin);
  Noop(blob_file_rewrite_end);
  if (!data_corruption) {
    if (logger != nullptr) {
      // Corruption that no listener handles goes to Fatalf, where an unhandled background error
      // goes only to Errorf. Setting this callback replaces that behaviour completely.
      data_corruption = [logger](const DataCorruptionInfo& info) {
        logger->Fatalf("%s", info.String().c_str());
      };
    } else {
      data_corruption = [](const DataCorruptionInfo&) {};
    }
  }
  Noop(compaction_begin);
  Noop(compaction_end);
  Noop(disk_slow);
  Noop(flush_begin);
  Noop(flush_end);
  Noop(download_begin);
  Noop(download_end);
  if (!format_upgrade) format_upgrade = [](FormatMajorVersion) {};
  Noop(manifest_created);
  Noop(manifest_deleted);
  Noop(table_created);
  Noop(table_deleted);
  Noop(table_ingested);
  Noop(table_stats_loaded);
  Noop(table_validated);
  Noop(wal_created);
  Noop(wal_deleted);
  Noop(write_stall_begin);
  if (!write_stall_end) write_stall_end = [] {};
  Noop(low_disk_space);
  Noop(possible_api_misuse);
}

EventListener TeeEventListener(EventListener first, EventListener second) {
  // Both sides are filled first because the forwarding lambdas call them without a check, and
  // calling an empty std::function throws. With a null logger the fillers are silent, and since
  // the combined listener has these callbacks set, a later EnsureDefaults with a logger adds no
  // default logging to it.
  first.EnsureDefaults(nullptr);
  second.EnsureDefaults(nullptr);
  // Shared ownership lets each callback of the result, and of its copies, keep both listeners
  // alive after this function returns.
  auto a = std::make_shared<const EventListener>(std::move(first));
  auto b = std::make_shared<const EventListener>(std::move(second));
  EventListener t;
  // The outer lambda may capture by reference, as it is used only within this function. The inner
  // one is stored in the result and must hold a, b and the member pointer by value. The first
  // listener runs to its end before the second, on the calling thread.
  auto tee = [&a, &b](auto member) {
    return [a, b, member](const auto& info) {
      ((*a).*member)(info);
      ((*b).*member)(info);
    };
  };
  // An event needs its own line in this list: without one the result's callback would stay unset
  // and neither listener would hear of it.
  t.background_error = tee(&EventListener::background_error);
  t.blob_file_created = tee(&EventListener::blob_file_created);
  t.blob_file_deleted = tee(&EventListener::blob_file_deleted);
  t.blob_file_rewrite_begin = tee(&EventListener::blob_file_rewrite_begin);
  t.blob_file_rewrite_end = tee(&EventListener::blob_file_rewrite_end);
  t.data_corruption = tee(&EventListener::data_corruption);
  t.compaction_begin = tee(&EventListener::compaction_begin);
  t.compaction_end = tee(&EventListener::compaction_end);
  t.disk_slow = tee(&EventListener::disk_slow);
  t.flush_begin = tee(&EventListener::flush_begin);
  t.flush_end = tee(&EventListener::flush_end);
  t.download_begin = tee(&EventListener::download_begin);
  t.download_end = tee(&EventListener::download_end);
  t.format_upgrade = [a, b](FormatMajorVersion v) {
    a->format_upgrade(v);
    b->format_upgrade(v);
  };
  t.manifest_created = tee(&EventListener::manifest_created);
  t.manifest_deleted = tee(&EventListener::manifest_deleted);
  t.table_created = tee(&EventListener::table_created);
  t.table_deleted = tee(&EventListener::table_deleted);
  t.table_ingested = tee(&EventListener::table_ingested);
  t.table_stats_loaded = tee(&EventListener::table_stats_loaded);
  t.table_validated = tee(&EventListener::table_validated);
  t.wal_created = tee(&EventListener::wal_created);
  t.wal_deleted = tee(&EventListener::wal_deleted);
  t.write_stall_begin = tee(&EventListener::write_stall_begin);
  // Written out because this callback takes no argument, while the lambda made by tee takes
  // exactly one. The order, first then second, is the same.
  t.write_stall_end = [a, b] {
    a->write_stall_end();
    b->write_stall_end();
  };
  t.low_disk_space = tee(&EventListener::low_disk_space);
  t.possible_api_misuse = tee(&EventListener::possible_api_misuse);
  return t;
}

}  // namespace varnel
