// What DB's introspection operations return: the store's tables with their statistics
// (SSTables) and the options that narrow the list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/manifest/table_metadata.h"
#include "varnel/sstable/properties.h"

namespace varnel {

// How a table's backing object is stored.
enum class BackingType : uint8_t {
  kLocal = 0,          // a file of the store's own directory
  kShared = 1,         // a shared remote object created by this store
  kSharedForeign = 2,  // a shared remote object created by another store
  kExternal = 3,       // an external remote object
};
// "local", "shared", "shared-foreign", "external".
std::string String(BackingType t);

// One table as SSTables reports it. The keys are copies: the record outlives the version.
struct SSTableInfo {
  base::TableNum file_num{0};
  uint64_t size = 0;
  std::string smallest_user_key;
  base::InternalKeyTrailer smallest_trailer = 0;
  std::string largest_user_key;
  base::InternalKeyTrailer largest_trailer = 0;
  base::SeqNum smallest_seq_num = 0;
  base::SeqNum largest_seq_num = 0;
  manifest::BlobReferences blob_references;
  // Zero until the table's statistics are loaded.
  manifest::TableStats table_stats;
  bool is_virtual = false;
  base::DiskFileNum backing_sst_num{0};
  BackingType backing_type = BackingType::kLocal;
  std::string locator;  // of a remote backing; empty for a local one
  // With WithApproximateSpanBytes: the table's estimated bytes inside the filter range.
  uint64_t approximate_span_bytes = 0;
  // With WithTableProperties; for a virtual table only the backing's common properties,
  // scaled to the table's size.
  std::shared_ptr<const sstable::Properties> properties;

  base::InternalKey Smallest() const { return {smallest_user_key, smallest_trailer}; }
  base::InternalKey Largest() const { return {largest_user_key, largest_trailer}; }
};

// Estimated bytes behind a key range: all of them, those in remote objects, and those in
// external objects among these.
struct DiskUsageByBackingType {
  uint64_t total = 0;
  uint64_t remote = 0;
  uint64_t external = 0;
};

struct SSTablesOptions {
  bool with_properties = false;
  std::optional<std::string> start, end;  // tables overlapping [start, end)
  bool with_approximate_span_bytes = false;
};
// Applied in order to options that start cleared.
using SSTablesOption = std::function<void(SSTablesOptions*)>;

SSTablesOption WithTableProperties();
SSTablesOption WithKeyRangeFilter(std::string start, std::string end);
// Needs WithKeyRangeFilter.
SSTablesOption WithApproximateSpanBytes();

}  // namespace varnel
