// A store's format major version: reading it, raising it, and the table format it allows.
#include "varnel/db_impl.h"

namespace varnel {

varnel::FormatMajorVersion DBImpl::FormatMajorVersion() const {
  return varnel::FormatMajorVersion(mu.format_vers.vers.load(std::memory_order_acquire));
}

sstable::TableFormat DBImpl::TableFormat() const {
  return TableFormatFor(FormatMajorVersion(), opts);
}

Error DBImpl::RatchetFormatMajorVersion(varnel::FormatMajorVersion target) {
  CheckOpen();
  std::lock_guard l(mu.mutex);
  return RatchetFormatMajorVersionLocked(FormatVersionRatchetLocked(), target);
}

FormatVersionRatchet DBImpl::FormatVersionRatchetLocked() {
  mu.mutex.AssertHeld();
  FormatVersionRatchet rt;
  rt.vers = &mu.format_vers.vers;
  rt.ratcheting = &mu.format_vers.ratcheting;
  rt.marker = mu.format_vers.marker.get();
  rt.read_only = opts.read_only;
  rt.on_upgrade = [this](varnel::FormatMajorVersion v) {
    if (opts.event_listener && opts.event_listener->format_upgrade) {
      opts.event_listener->format_upgrade(v);
    }
  };
  rt.logger = opts.logger;
  rt.compact_marked_files = [this] { return CompactMarkedFilesLocked(); };
  return rt;
}

Error DBImpl::CompactMarkedFilesLocked() {
  mu.mutex.AssertHeld();
  auto marked = [this] { return mu.versions->CurrentVersion()->stats.marked_for_compaction; };
  if (marked() == 0) return {};
  // The picker chooses rewrites of marked tables among the compactions it schedules; each
  // compaction that starts or ends wakes this wait.
  MaybeScheduleCompaction();
  while (marked() > 0) {
    if (const Error* closed_err = closed.load(std::memory_order_acquire); closed_err) {
      return *closed_err;
    }
    mu.compact.cond.Wait(mu.mutex);
  }
  return {};
}

}  // namespace varnel
