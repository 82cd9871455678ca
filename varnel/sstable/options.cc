/*
 * Completes a partly filled set of writer settings and holds the process-wide objects that go with
 * them: key schemas cached by comparer, a map of schemas by name and two fixed errors. Defaulting
 * asks the cache for a schema only when the format is columnar and none was given. The shared
 * objects are built on first use and never deleted, so references to them stay valid even while
 * static destructors run.
 */
#include "varnel/sstable/options.h"

#include <mutex>

#include "platform/text/text.h"

namespace varnel::sstable {

WriterOptions WriterOptions::EnsureDefaults() const {
  WriterOptions o = *this;
  if (o.block_restart_interval < 1) o.block_restart_interval = kDefaultBlockRestartInterval;
  if (o.block_size < 1) o.block_size = kDefaultBlockSize;
  if (o.block_size_threshold < 1) o.block_size_threshold = kDefaultBlockSizeThreshold;
  if (o.size_class_aware_threshold < 1) {
    o.size_class_aware_threshold = kDefaultSizeClassAwareThreshold;
  }
  if (o.comparer == nullptr) o.comparer = base::DefaultComparer();
  // Must follow the block_size default: with both unset this gives 4096, with block_size 1000 it
  // gives 1000.
  if (o.index_block_size < 1) o.index_block_size = o.block_size;
  if (o.merger_name.empty()) o.merger_name = std::string(kDefaultMergerName);
  // kNone counts as unset, so a table without checksums cannot be asked for through these
  // settings.
  if (o.checksum == block::ChecksumType::kNone) o.checksum = block::ChecksumType::kCRC32c;
  if (o.table_format == TableFormat::kUnspecified) o.table_format = TableFormat::kVarnelV1;
  // Only exact zeros are unset: a negative threshold is a setting (every block is dense).
  if (o.num_deletions_threshold == 0) o.num_deletions_threshold = kDefaultNumDeletionsThreshold;
  if (o.deletion_size_ratio_threshold == 0) {
    o.deletion_size_ratio_threshold = kDefaultDeletionSizeRatioThreshold;
  }
  if (o.key_schema == nullptr && BlockColumnar(o.table_format)) {
    o.key_schema = DefaultKeySchemaFor(o.comparer);
  }
  // Formats before (Varnel,v6) cannot name MinLZ in their block trailers.
  if (o.compression == nullptr ||
      (o.table_format < TableFormat::kVarnelV6 && o.compression->UsesMinLZ())) {
    o.compression = block::DefaultCompressionProfile();
  }
  if (o.filter_policy == nullptr) o.filter_policy = base::NoFilterPolicy();
  return o;
}

const colblk::KeySchema* DefaultKeySchemaFor(const base::Comparer* comparer) {
  static std::mutex mu;
  static auto* schemas = new std::map<const base::Comparer*, std::unique_ptr<colblk::KeySchema>>();
  std::lock_guard<std::mutex> l(mu);
  // Indexing inserts a null entry for a new comparer, filled below while the lock is still held,
  // so two threads cannot build two schemas. The key is the comparer's address, not its name, so
  // the comparer must stay alive as long as the cache.
  std::unique_ptr<colblk::KeySchema>& s = (*schemas)[comparer];
  if (s == nullptr) {
    s = std::make_unique<colblk::KeySchema>(
        colblk::DefaultKeySchema(comparer, kDefaultKeySchemaBundleSize));
  }
  return s.get();
}

KeySchemas MakeKeySchemas(const std::vector<const colblk::KeySchema*>& schemas) {
  KeySchemas m;
  for (const colblk::KeySchema* s : schemas) {
    // emplace keeps the first entry and reports false on a repeated name, even when the same
    // schema pointer is listed twice.
    if (!m.emplace(s->name, s).second) {
      platform::ThrowPanic("duplicate key schemas with name " + platform::text::Quote(s->name));
    }
  }
  return m;
}

const KeySchemas& DefaultKeySchemas() {
  static const KeySchemas* m =
      new KeySchemas(MakeKeySchemas({DefaultKeySchemaFor(base::DefaultComparer())}));
  return *m;
}

const platform::Error& ErrWriterClosed() {
  static const platform::Error* e =
      new platform::Error(platform::errors::New("varnel: writer is closed"));
  return *e;
}

const platform::Error& ErrWriterNotClosed() {
  static const platform::Error* e =
      new platform::Error(platform::errors::New("varnel: writer is not closed"));
  return *e;
}

}  // namespace varnel::sstable
