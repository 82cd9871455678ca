/*
 * Maps a store's format version to the table formats it may use, and reads and raises the version
 * kept in a marker. Lookup turns the marker's text into a checked version and returns the marker
 * for later moves. The ratchet walks from the current version to the target, and each step does
 * its rewriting first, then moves the marker, then publishes the number in memory. Each finished
 * step is thus durable before other code can act on it.
 */
#include "varnel/format_major_version.h"

#include <charconv>

#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/errors.h"
#include "varnel/options.h"

namespace varnel {

namespace errors = platform::errors;
using sstable::TableFormat;

namespace {

constexpr uint64_t kMinSupported = static_cast<uint64_t>(FormatMajorVersion::kMinSupported);
constexpr uint64_t kNewest = static_cast<uint64_t>(FormatMajorVersion::kNewest);

}  // namespace

std::string String(FormatMajorVersion v) {
  return errors::Format("%03llu", static_cast<unsigned long long>(v));
}

bool IsSupported(FormatMajorVersion v) {
  uint64_t n = static_cast<uint64_t>(v);
  return n == 0 || (n >= kMinSupported && n <= kNewest);
}

TableFormat MaxTableFormat(FormatMajorVersion v) {
  // Lists each version by number, so a newly added one needs a case here; otherwise it panics even
  // though IsSupported accepts it. Version 0 is treated like 13.
  switch (static_cast<uint64_t>(v)) {
    case 0:
    case 13:
    case 14:
      return TableFormat::kVarnelV3;
    case 15:
    case 16:
    case 17:
    case 18:
      return TableFormat::kVarnelV4;
    case 19:
    case 20:
      return TableFormat::kVarnelV5;
    case 21:
    case 22:
      return TableFormat::kVarnelV6;
    case 23:
    case 24:
      return TableFormat::kVarnelV7;
  }
  platform::ThrowPanic("varnel: unsupported format major version: " + String(v));
}

TableFormat MinTableFormat(FormatMajorVersion v) {
  if (!IsSupported(v)) {
    platform::ThrowPanic("varnel: unsupported format major version: " + String(v));
  }
  return TableFormat::kVarnelV1;
}

platform::Result<FormatVersionLookup> LookupFormatMajorVersion(
    std::shared_ptr<vfs::FS> fs, const std::string& dirname,
    const std::vector<std::string>& listing) {
  auto located = atomicfs::LocateMarkerInListing(fs, dirname, kFormatVersionMarkerName, listing);
  if (!located) return platform::Unexpected(located.error());
  FormatVersionLookup out;
  out.marker = std::move(located->marker);
  const std::string& value = located->value;
  // No marker value yet: the version stays kDefault, but the marker is returned so that the first
  // version can be written through it.
  if (value.empty()) return out;

  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
  // The parse must use up the whole text: "013" gives 13, while "16x" stops at the x and is
  // refused although 16 was read.
  if (ec != std::errc() || end != value.data() + value.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "out of range" : "not a number";
    return platform::Unexpected(errors::Newf("parsing format major version: %s is %s",
                                             platform::text::Quote(value).c_str(), why));
  }
  // Tested ahead of the lower limit to give 0 its own message; a missing marker already expresses
  // the default.
  if (n == 0) {
    return platform::Unexpected(
        errors::New("varnel: default format major version should not persisted"));
  }
  if (n > kNewest) {
    return platform::Unexpected(
        errors::Newf("varnel: database %s written in unknown format major version %llu",
                     platform::text::Quote(dirname).c_str(), static_cast<unsigned long long>(n)));
  }
  if (n < kMinSupported) {
    return platform::Unexpected(errors::Newf(
        "varnel: database %s written in format major version %llu which is no longer supported",
        platform::text::Quote(dirname).c_str(), static_cast<unsigned long long>(n)));
  }
  out.version = static_cast<FormatMajorVersion>(n);
  return out;
}

platform::Error WriteFormatVersionMarker(atomicfs::Marker* marker, FormatMajorVersion v) {
  return marker->Move(String(v));
}

platform::Error FinalizeFormatVersUpgrade(const FormatVersionRatchet& r, FormatMajorVersion v) {
  if (platform::Error err = WriteFormatVersionMarker(r.marker, v); err) return err;
  // Release: gates that read the version without the DB mutex see the moved marker's value
  // only once it is durable.
  r.vers->store(static_cast<uint64_t>(v), std::memory_order_release);
  // Runs after the store, so a callback that loads the version already sees v.
  if (r.on_upgrade) r.on_upgrade(v);
  return {};
}

platform::Error RatchetFormatMajorVersionLocked(const FormatVersionRatchet& r,
                                                FormatMajorVersion target) {
  if (r.read_only) return ErrReadOnly();
  const uint64_t t = static_cast<uint64_t>(target);
  if (t > kNewest) {
    return errors::Newf("varnel: unknown format version %llu", static_cast<unsigned long long>(t));
  }
  // A target equal to this value passes the checks and skips the loop, so it succeeds without
  // touching the marker.
  const uint64_t current = r.vers->load(std::memory_order_acquire);
  if (t < current) {
    return errors::Newf(
        "varnel: database already at format major version %llu; cannot reduce to %llu",
        static_cast<unsigned long long>(current), static_cast<unsigned long long>(t));
  }
  // The mutex alone does not keep a second ratchet out, because compact_marked_files may release
  // it while waiting.
  if (*r.ratcheting) {
    return errors::New("varnel: database format major version upgrade is in-progress");
  }
  *r.ratcheting = true;
  // Clears the flag on each return below, failed steps included; otherwise later upgrades would be
  // refused as in progress.
  platform::Defer clear([b = r.ratcheting] { *b = false; });

  // From 13 to 16 this finalizes 14, 15 and 16 in turn; if 15 fails, the store stays at 14. The
  // current version must be 13 or higher, since a step to 13 or below finalizes nothing and would
  // end in the fatal check.
  for (uint64_t v = current + 1; v <= t; v++) {
    const auto fv = static_cast<FormatMajorVersion>(v);
    platform::Error err;
    // The rewrite comes before finalizing, so version 14 is not recorded while marked tables
    // remain to be rewritten.
    if (fv == FormatMajorVersion::kMarkedTablesRewritten && r.compact_marked_files) {
      err = r.compact_marked_files();
    }
    if (!err && v > kMinSupported) err = FinalizeFormatVersUpgrade(r, fv);
    if (err) return errors::Wrapf(err, "migrating to version %llu", (unsigned long long)v);
    if (r.vers->load(std::memory_order_acquire) != v) {
      r.logger->Fatalf(
          "varnel: successful migration to format version %llu never finalized the upgrade",
          static_cast<unsigned long long>(v));
    }
  }
  return {};
}

TableFormat TableFormatFor(FormatMajorVersion v, const Options& opts) {
  TableFormat f = MaxTableFormat(v);
  if (f == TableFormat::kVarnelV3) {
    // The option is a function asked on each call, and an unset one counts as off. Versions 0, 13
    // and 14 thus give v3 with value blocks and v2 without.
    const auto& evb = opts.experimental.enable_value_blocks;
    return evb && evb() ? TableFormat::kVarnelV3 : TableFormat::kVarnelV2;
  }
  // Formats above v4 are columnar. At version 24 the result is v7 with the option on and v4 with
  // it off.
  if (f > TableFormat::kVarnelV4) {
    const auto& ecb = opts.experimental.enable_columnar_blocks;
    return ecb && ecb() ? f : TableFormat::kVarnelV4;
  }
  return f;
}

}  // namespace varnel
