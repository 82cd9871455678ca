/*
 * Names log files, gathers the files of several directories into logical logs, picks the manager,
 * and queues obsolete logs for reuse. Scan feeds each listed name into a FileAccumulator, which
 * parses it and inserts in place, so that logs stay sorted by number and segments by index;
 * Logs::Get searches on that order. LogRecycler is a bounded queue: Add appends, Peek shows the
 * oldest, and Pop removes it once its file has been reused.
 */
#include "varnel/wal/wal.h"

#include <algorithm>
#include <charconv>

#include "platform/text/text.h"
#include "varnel/wal/failover_manager.h"
#include "varnel/wal/standalone_manager.h"

namespace varnel::wal {

namespace errors = platform::errors;

// Six digits is a minimum width: 12 gives 000012 and 1234567 keeps all seven digits, so names sort
// by number only up to 999999.
std::string String(NumWAL n) {
  return errors::Format("%06llu", static_cast<unsigned long long>(n));
}
std::string IndexString(LogNameIndex i) { return errors::Format("%03u", i); }

std::string MakeLogFilename(NumWAL num, LogNameIndex index) {
  if (index == 0) return String(num) + ".log";
  return String(num) + "-" + IndexString(index) + ".log";
}

namespace {

bool ParseU64(std::string_view s, uint64_t* v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 10);
  // Both checks are needed: from_chars stops at the first non-digit without an error, so 12x
  // parses as 12 with p short of the end, while a number too large for 64 bits sets ec.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

ParsedLogName ParseLogFilename(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.substr(dot) != ".log") return {};
  std::string_view stem = name.substr(0, dot);
  std::string_view num_part = stem, index_part;
  // Tells a missing index, which means 0, from an empty one: 000012.log is accepted and
  // 000012-.log is not.
  bool has_index = false;
  if (size_t dash = stem.find('-'); dash != std::string_view::npos) {
    num_part = stem.substr(0, dash);
    index_part = stem.substr(dash + 1);
    has_index = true;
  }
  uint64_t num = 0, index = 0;
  if (!ParseU64(num_part, &num)) return {};
  if (has_index && !ParseU64(index_part, &index)) return {};
  return ParsedLogName{NumWAL{num}, static_cast<LogNameIndex>(index), true};
}

std::string Segment::String() const {
  return "(" + dir.dirname + "," + IndexString(log_name_index) + ")";
}

std::pair<std::shared_ptr<vfs::FS>, std::string> LogicalLog::SegmentLocation(size_t i) const {
  const Segment& s = segments[i];
  return {s.dir.fs, s.dir.fs->PathJoin({s.dir.dirname, MakeLogFilename(num, s.log_name_index)})};
}

Result<uint64_t> LogicalLog::PhysicalSize() const {
  uint64_t size = 0;
  for (size_t i = 0; i < segments.size(); i++) {
    auto [fs, path] = SegmentLocation(i);
    auto st = fs->Stat(path);
    if (!st) return platform::Unexpected(st.error());
    size += static_cast<uint64_t>(st->Size());
  }
  return size;
}

std::string LogicalLog::String() const {
  std::string s = wal::String(num) + ": {";
  for (size_t i = 0; i < segments.size(); i++) {
    if (i > 0) s += ", ";
    s += segments[i].String();
  }
  return s + "}";
}

// Appends a DeletableLog for every segment of the log; a stat error stops.
Error AppendDeletableLogs(std::vector<DeletableLog>* out, const LogicalLog& log) {
  for (size_t i = 0; i < log.segments.size(); i++) {
    auto [fs, path] = log.SegmentLocation(i);
    auto st = fs->Stat(path);
    // Segments already appended stay in *out, so after an error the list may hold only part of the
    // log.
    if (!st) return st.error();
    out->push_back(DeletableLog{fs, path, log.num, static_cast<uint64_t>(st->Size())});
  }
  return Error();
}

const LogicalLog* Logs::Get(NumWAL num) const {
  auto it = std::lower_bound(begin(), end(), num,
                             [](const LogicalLog& l, NumWAL n) { return l.num < n; });
  // lower_bound finds the first log not below num, which may be a later one: with logs 3 and 7,
  // Get(5) lands on 7 and returns nullptr.
  if (it == end() || it->num != num) return nullptr;
  return &*it;
}

std::string Offset::String() const {
  if (previous_files_bytes > 0) {
    return errors::Format("(%s: %lld), %lld from previous files", physical_file.c_str(),
                          static_cast<long long>(physical),
                          static_cast<long long>(previous_files_bytes));
  }
  return errors::Format("(%s: %lld)", physical_file.c_str(), static_cast<long long>(physical));
}

std::vector<Dir> Options::Dirs() const {
  if (secondary.IsZero()) return {primary};
  return {primary, secondary};
}

Result<bool> FileAccumulator::MaybeAccumulate(const std::shared_ptr<vfs::FS>& fs,
                                              const std::string& dirname, std::string_view name) {
  ParsedLogName p = ParseLogFilename(name);
  if (!p.ok) return false;
  auto it = std::lower_bound(wals_.begin(), wals_.end(), p.num,
                             [](const LogicalLog& l, NumWAL n) { return l.num < n; });
  // The iterator is taken from insert because growing the vector may move its elements. The new
  // log starts without segments and gets its first one below.
  if (it == wals_.end() || it->num != p.num) it = wals_.insert(it, LogicalLog{p.num, {}});
  auto& segs = it->segments;
  auto sit =
      std::lower_bound(segs.begin(), segs.end(), p.index,
                       [](const Segment& s, LogNameIndex i) { return s.log_name_index < i; });
  // An index may occur once per log across all directories: 000012.log in both primary and
  // secondary is an error, as both would claim to be segment 0.
  if (sit != segs.end() && sit->log_name_index == p.index) {
    return platform::Unexpected(errors::Newf("wal: duplicate logIndex=%s for WAL %s in %s and %s",
                                             IndexString(p.index).c_str(), String(p.num).c_str(),
                                             dirname.c_str(), sit->dir.dirname.c_str()));
  }
  segs.insert(sit, Segment{p.index, Dir{fs, dirname}});
  return true;
}

Result<Logs> Scan(const std::vector<Dir>& dirs) {
  FileAccumulator fa;
  for (const Dir& d : dirs) {
    auto names = d.fs->List(d.dirname);
    if (!names) {
      return platform::Unexpected(
          errors::Wrapf(names.error(), "reading %s", platform::text::Quote(d.dirname).c_str()));
    }
    for (const std::string& name : *names) {
      // Names that are not logs yield false and are passed over; only an error ends the scan. With
      // 000012.log in one directory and 000012-001.log in another, the result is log 12 with
      // segments 0 and 1.
      if (auto r = fa.MaybeAccumulate(d.fs, d.dirname, name); !r) {
        return platform::Unexpected(r.error());
      }
    }
  }
  return fa.Finish();
}

Result<std::unique_ptr<Manager>> Init(const Options& o, const Logs& initial) {
  std::unique_ptr<Manager> m;
  if (o.secondary.IsZero()) {
    m = std::make_unique<StandaloneManager>();
  } else {
    m = std::make_unique<FailoverManager>();
  }
  if (Error err = m->Init(o, initial); err) return platform::Unexpected(err);
  return m;
}

// ---------------------------------------------------------------------------------------------
// LogRecycler

bool LogRecycler::Add(base::FileInfo log) {
  if (static_cast<uint64_t>(log.file_num) < static_cast<uint64_t>(min_recycle_log_num_)) {
    return false;
  }
  std::lock_guard l(mu_);
  // Numbers must arrive in rising order, since one not above the highest seen is answered true
  // without being stored.
  if (log.file_num <= max_log_num_) return true;  // seen before
  max_log_num_ = log.file_num;
  // With a limit of 2, logs 5 and 6 are kept and 7 is refused, leaving its deletion to the caller;
  // after Pop(5) there is room for 8.
  if (static_cast<int>(logs_.size()) < limit_) {
    logs_.push_back(log);
    return true;
  }
  return false;
}

std::optional<base::FileInfo> LogRecycler::Peek() {
  std::lock_guard l(mu_);
  if (logs_.empty()) return std::nullopt;
  // Returns a copy and leaves the log queued. Add only appends, so the front stays the same until
  // a Pop.
  return logs_.front();
}

Error LogRecycler::Pop(base::DiskFileNum num) {
  std::lock_guard l(mu_);
  if (logs_.empty()) return errors::New("varnel: log recycler empty");
  // Guards against removing a log other than the one the caller peeked at and reused.
  if (logs_.front().file_num != num) {
    std::string list = "[";
    for (size_t i = 0; i < logs_.size(); i++) {
      if (i > 0) list += " ";
      list += base::String(logs_[i].file_num);
    }
    list += "]";
    return errors::Newf("varnel: log recycler invalid %llu vs %s",
                        static_cast<unsigned long long>(num), list.c_str());
  }
  logs_.erase(logs_.begin());
  return Error();
}

std::pair<int, uint64_t> LogRecycler::Stats() {
  std::lock_guard l(mu_);
  uint64_t size = 0;
  for (const auto& f : logs_) size += f.file_size;
  return {static_cast<int>(logs_.size()), size};
}

std::vector<base::DiskFileNum> LogRecycler::LogNumsForTesting() {
  std::lock_guard l(mu_);
  std::vector<base::DiskFileNum> out;
  for (const auto& f : logs_) out.push_back(f.file_num);
  return out;
}

}  // namespace varnel::wal
