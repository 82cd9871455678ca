// The builder of the LSM view (DB::LSMViewURL): the levels of one version, L0 by sub-level,
// the distinct user keys that bound their tables, and each table's detail lines.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "varnel/file_cache.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/lsmview/lsmview.h"
#include "varnel/internal/manifest/version.h"
#include "varnel/objstorage/objstorage.h"

namespace varnel {

// Lives for one call; the version it reads must stay referenced meanwhile.
class LSMViewBuilder {
 public:
  // A formatter that is unset falls back to the default comparer's.
  LSMViewBuilder(base::Compare cmp, base::FormatKey format_key);

  // "L0.%d" for each sub-level from the highest (or "L0" when there is none), then "L1"-"L6".
  void InitLevels(const manifest::Version& v);
  // The sorted distinct bound keys, formatted, and each raw key's position.
  void PopulateKeys();
  // Tables' contents are read (through opener) only when the levels hold at most 100.
  lsmview::Data Build(objstorage::Provider* provider, const TableNewIters& opener);
  std::vector<std::string> TableDetails(const manifest::TableMetadata& t,
                                        objstorage::Provider* provider,
                                        const TableNewIters& opener);

  // The bound of the key type that gives the table's overall bound.
  static base::InternalKey SmallestKey(const manifest::TableMetadata& t);
  static base::InternalKey LargestKey(const manifest::TableMetadata& t);

 private:
  base::Compare cmp_;
  base::FormatKey fmt_;
  std::vector<std::string> level_names_;
  std::vector<std::vector<const manifest::TableMetadata*>> levels_;
  std::vector<std::string> keys_;
  std::map<std::string, int64_t> key_pos_;
  bool scan_tables_ = false;
};

}  // namespace varnel
