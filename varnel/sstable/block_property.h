// Block properties: short byte strings that collectors compute while a table is written, one
// per data block (kept in its index entry), per index block (in its top-level entry) and per
// table (a user property named after the collector, holding the short ID byte and the
// property). Filters read them back to skip tables and blocks that cannot hold wanted keys.
//
// Encoded block properties: entries in increasing short-ID order, each
//   short ID (1 byte) | length (uvarint, never 0) | property
// An empty property is not written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::sstable {

// A collector's position in its writer's list, stored as one byte.
using ShortID = uint8_t;
inline constexpr int kMaxBlockPropertyCollectors = 256;

// Collects one property per data block, index block and table. Lives for one table; used by
// one task. Each Finish appends to buf and returns the appended property as a view into it.
class BlockPropertyCollector {
 public:
  virtual ~BlockPropertyCollector() = default;
  // Takes over a block's property while its keys' suffixes are replaced.
  [[nodiscard]] virtual platform::Error AddCollectedWithSuffixReplacement(
      std::string_view old_prop, std::string_view old_suffix, std::string_view new_suffix) = 0;
  [[nodiscard]] virtual platform::Error AddPointKey(const base::InternalKey& key,
                                                    std::string_view value) = 0;
  // The data block just finished now belongs to the current index block.
  virtual void AddPrevDataBlockToIndexBlock() = 0;
  // One range-key span (range deletions are not passed).
  [[nodiscard]] virtual platform::Error AddRangeKeys(const keyspan::Span& span) = 0;
  [[nodiscard]] virtual platform::Result<std::string_view> FinishDataBlock(std::string* buf) = 0;
  [[nodiscard]] virtual platform::Result<std::string_view> FinishIndexBlock(std::string* buf) = 0;
  [[nodiscard]] virtual platform::Result<std::string_view> FinishTable(std::string* buf) = 0;
  // Also the user-property name of its table property.
  virtual std::string Name() const = 0;
  virtual bool SupportsSuffixReplacement() const = 0;
};

// A filter whose verdict counts only for blocks lying wholly within its current bounds; the
// iterators make that bounds check.
class BoundLimitedBlockPropertyFilter : public base::BlockPropertyFilter {
 public:
  virtual bool KeyIsWithinLowerBound(std::string_view key) = 0;
  virtual bool KeyIsWithinUpperBound(std::string_view key) = 0;
};

// Builds the encoded properties of one block. Not thread-safe.
class BlockPropertiesEncoder {
 public:
  // Appends one entry; an empty property adds nothing.
  void AddProp(ShortID id, std::string_view prop);
  // The entries added since the last Reset; valid until the next AddProp or Reset.
  std::string_view Props() const { return props_; }
  void Reset() { props_.clear(); }
  // The buffer collectors append to; emptied by each call.
  std::string* Scratch() {
    scratch_.clear();
    return &scratch_;
  }

 private:
  std::string props_;
  std::string scratch_;
};

// Reads encoded block properties, reporting every short ID from 0 in turn.
class BlockPropertiesDecoder {
 public:
  explicit BlockPropertiesDecoder(std::string_view props) : rest_(props) {}
  bool Done() const { return rest_.empty(); }
  // The next short ID with its property, or with none when the block has no entry for it.
  // "corrupt block property length" (corruption) for a bad, zero or overlong length.
  [[nodiscard]] platform::Result<std::pair<ShortID, std::optional<std::string_view>>> Next();

 private:
  std::string_view rest_;
  int next_id_ = 0;
};

enum class IntersectsResult : uint8_t { kIntersects, kExcluded, kMaybeExcluded };

// Applies a list of filters to one table's blocks. Filters must outlive it. One task at a time.
class BlockPropertiesFilterer {
 public:
  // Checks the table's collector properties against every filter. Returns the filterer, ready
  // for block checks, when none excludes the table; otherwise null (with the error, if any).
  static platform::Result<std::unique_ptr<BlockPropertiesFilterer>> IntersectsTable(
      std::vector<base::BlockPropertyFilter*> filters,
      BoundLimitedBlockPropertyFilter* bound_limited,
      const std::map<std::string, std::string, std::less<>>& user_properties,
      std::string_view synthetic_suffix);

  // The verdict on one block's encoded properties.
  [[nodiscard]] platform::Result<IntersectsResult> Intersects(std::string_view props) const;

  BoundLimitedBlockPropertyFilter* BoundLimitedFilter() const { return bound_limited_; }
  int BoundLimitedShortID() const { return bound_limited_short_id_; }

 private:
  platform::Result<bool> Ask(base::BlockPropertyFilter* f, std::string_view prop) const;

  std::vector<base::BlockPropertyFilter*> filters_;
  std::vector<int> short_id_to_filters_index_;
  BoundLimitedBlockPropertyFilter* bound_limited_ = nullptr;
  int bound_limited_short_id_ = -1;
  std::string synthetic_suffix_;
};

inline constexpr std::string_view kObsoleteKeyName = "obsolete-key";

// Marks blocks (and tables) whose every key is obsolete with the property "t". The writers
// tell it each point key's obsolescence through AddPoint.
class ObsoleteKeyBlockPropertyCollector final : public BlockPropertyCollector {
 public:
  void AddPoint(bool is_obsolete) {
    if (!is_obsolete) block_is_non_obsolete_ = true;
  }
  platform::Error AddCollectedWithSuffixReplacement(std::string_view old_prop, std::string_view,
                                                    std::string_view) override;
  platform::Error AddPointKey(const base::InternalKey&, std::string_view) override { return {}; }
  void AddPrevDataBlockToIndexBlock() override;
  platform::Error AddRangeKeys(const keyspan::Span&) override { return {}; }
  platform::Result<std::string_view> FinishDataBlock(std::string* buf) override;
  platform::Result<std::string_view> FinishIndexBlock(std::string* buf) override;
  platform::Result<std::string_view> FinishTable(std::string* buf) override;
  std::string Name() const override { return std::string(kObsoleteKeyName); }
  bool SupportsSuffixReplacement() const override { return true; }

 private:
  bool block_is_non_obsolete_ = false;
  bool index_is_non_obsolete_ = false;
  bool table_is_non_obsolete_ = false;
};

// The collectors of one table writer in short-ID order: the configured ones, then the
// obsolete-key collector when the table marks obsolete keys. Drives them in the order every
// table writer calls them and encodes their block properties. One task at a time.
class BlockPropertyCollectors {
 public:
  using Constructor = std::function<std::unique_ptr<BlockPropertyCollector>()>;

  // Makes the collectors; with more than 256 in all it makes none and returns
  // "varnel: too many block property collectors".
  [[nodiscard]] platform::Error Init(const std::vector<Constructor>& ctors, bool with_obsolete);
  bool Empty() const { return list_.empty(); }
  // "[" + the names in short-ID order joined by "," + "]".
  std::string Names() const;

  // One point key of the current data block: every configured collector's AddPointKey, then
  // the obsolete-key collector's AddPoint.
  [[nodiscard]] platform::Error AddPointKey(const base::InternalKey& key, std::string_view value,
                                            bool is_obsolete);
  [[nodiscard]] platform::Error AddRangeKeys(const keyspan::Span& span);
  // The encoded properties of the data block (index block) just finished, built in enc; valid
  // until enc's next use.
  [[nodiscard]] platform::Result<std::string_view> FinishDataBlock(BlockPropertiesEncoder* enc);
  [[nodiscard]] platform::Result<std::string_view> FinishIndexBlock(BlockPropertiesEncoder* enc);
  void AddPrevDataBlockToIndexBlock();
  // Each collector's table property, its short ID byte first, stored under its name.
  [[nodiscard]] platform::Error FinishTable(
      std::map<std::string, std::string, std::less<>>* user_properties);

 private:
  platform::Result<std::string_view> FinishBlock(
      BlockPropertiesEncoder* enc,
      platform::Result<std::string_view> (BlockPropertyCollector::*finish)(std::string*));

  std::vector<std::unique_ptr<BlockPropertyCollector>> list_;
  size_t n_configured_ = 0;  // the obsolete-key collector, if any, follows them
  ObsoleteKeyBlockPropertyCollector* obsolete_ = nullptr;
};

// Whether the property says every key is obsolete: "" false, "t" true, else
// "invalid obsolete block property %x".
platform::Result<bool> ObsoleteKeyBlockPropertyDecode(std::string_view prop);

// Excludes blocks and tables whose every key is obsolete.
class ObsoleteKeyBlockPropertyFilter final : public base::BlockPropertyFilter {
 public:
  platform::Result<bool> Intersects(std::string_view prop) override;
  std::string Name() override { return std::string(kObsoleteKeyName); }
  platform::Result<bool> SyntheticSuffixIntersects(std::string_view prop,
                                                   std::string_view suffix) override;
};

}  // namespace varnel::sstable
