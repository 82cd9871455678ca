// Format major versions: which on-disk features a store may contain. A store's version lives
// in its "format-version" marker and only ever rises, one version at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/logger.h"
#include "varnel/sstable/format.h"
#include "varnel/vfs/atomicfs/marker.h"
#include "varnel/vfs/vfs.h"

namespace varnel {

enum class FormatMajorVersion : uint64_t {
  // No version chosen; never persisted. Option defaulting turns it into kMinSupported (or
  // kVirtualTables for stores created on shared storage).
  kDefault = 0,
  // The oldest supported version and the one a new store starts at: ingestion records in
  // batches, ingestion as a flushable.
  kMinSupported = 13,
  // Its upgrade rewrites the tables marked for compaction.
  kMarkedTablesRewritten = 14,
  // Tables of format (Varnel,v4); sized deletions in batches.
  kDeleteSized = 15,
  // Virtual tables, excises, ingestion of shared and external tables; the first version of
  // stores created on shared storage.
  kVirtualTables = 16,
  // External tables with a synthetic prefix or suffix.
  kSyntheticAffixes = 17,
  // Excise records in batches; ingestion with an excise as a flushable.
  kExciseBatches = 18,
  // Columnar tables, (Varnel,v5).
  kColumnarTables = 19,
  // Write-ahead-log records carry sync offsets.
  kWALSyncOffsets = 20,
  // Tables of format (Varnel,v6).
  kTableFormatV6 = 21,
  kV22 = 22,
  // Tables of format (Varnel,v7).
  kTableFormatV7 = 23,
  // Value separation into blob files.
  kValueSeparation = 24,

  kNewest = kValueSeparation,
};

// Three decimal digits ("013", "024").
std::string String(FormatMajorVersion v);
// Versions 0 and 13 to 24.
bool IsSupported(FormatMajorVersion v);

// The newest and oldest table formats a store at this version may write. Panics "varnel:
// unsupported format major version: %s" for a version other than 0 and 13 to 24.
sstable::TableFormat MaxTableFormat(FormatMajorVersion v);
sstable::TableFormat MinTableFormat(FormatMajorVersion v);

// The marker's name in the store directory.
inline constexpr const char* kFormatVersionMarkerName = "format-version";

struct FormatVersionLookup {
  FormatMajorVersion version = FormatMajorVersion::kDefault;  // kDefault: no marker yet
  std::unique_ptr<atomicfs::Marker> marker;
};

// Reads the store's version from its "format-version" marker, opening the marker so that it
// can be moved later. Without a marker file the version is kDefault. Refuses a value that is
// not a number, 0, a version from 1 to 12 (no longer supported) or above 24.
[[nodiscard]] platform::Result<FormatVersionLookup> LookupFormatMajorVersion(
    std::shared_ptr<vfs::FS> fs, const std::string& dirname,
    const std::vector<std::string>& listing);

// Moves the marker to the version ("%03d").
[[nodiscard]] platform::Error WriteFormatVersionMarker(atomicfs::Marker* marker,
                                                       FormatMajorVersion v);

// What raising a store's version needs of the store. The store fills it; every call happens
// with the DB mutex held.
struct FormatVersionRatchet {
  std::atomic<uint64_t>* vers = nullptr;  // written here only, read anywhere
  bool* ratcheting = nullptr;
  atomicfs::Marker* marker = nullptr;
  bool read_only = false;
  // Called with each version finalized.
  std::function<void(FormatMajorVersion)> on_upgrade;
  // The fatal logger: an upgrade step that succeeds without finalizing is fatal.
  base::Logger* logger = nullptr;
  // The upgrade of version 14: rewrites the tables marked for compaction, then returns. It
  // may release the DB mutex while it waits. Absent: nothing to rewrite.
  std::function<platform::Error()> compact_marked_files;
};

// Moves the marker to v, then publishes v and reports it. A failed move leaves the version.
[[nodiscard]] platform::Error FinalizeFormatVersUpgrade(const FormatVersionRatchet& r,
                                                        FormatMajorVersion v);

// Raises the store's version to target, one version at a time, each step running that
// version's upgrade. Fails for a read-only store, a target above 24 or below the current
// version, and while another ratchet runs. A failed step leaves the versions finalized
// before it.
[[nodiscard]] platform::Error RatchetFormatMajorVersionLocked(const FormatVersionRatchet& r,
                                                              FormatMajorVersion target);

struct Options;
// The table format that flushes, compactions and table writers use at version v.
sstable::TableFormat TableFormatFor(FormatMajorVersion v, const Options& opts);

}  // namespace varnel
