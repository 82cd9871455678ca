// Turns the separated values of columnar data blocks (value-block handles and blob handles)
// into lazy values. One per table iterator; not shared.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/lazy_value.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/valblk/reader.h"

namespace varnel::sstable {

struct TableBlobContext;

class DefaultInternalValueConstructor final
    : public block::GetInternalValueForPrefixAndValueHandler {
 public:
  DefaultInternalValueConstructor();
  DefaultInternalValueConstructor(const DefaultInternalValueConstructor&) = delete;
  DefaultInternalValueConstructor& operator=(const DefaultInternalValueConstructor&) = delete;

  // Damaged or unexpected handles (a prefix that marks no handle, a blob handle where the
  // table has no blob references, a value-block handle in a table without value blocks) give
  // a value whose fetch is a corruption error: stored bytes never stop the process.
  base::InternalValue GetInternalValueForPrefixAndValueHandle(std::string_view v) override;

  const TableBlobContext* blob_context = nullptr;
  block::ReadEnv* env = nullptr;
  valblk::Reader* vb_reader = nullptr;

 private:
  base::InternalValue Corrupt(std::string msg, std::string_view v);

  base::LazyFetcher lazy_fetcher_;
  // The error fetcher for the last corrupt value handed out.
  class CorruptFetcher final : public base::ValueFetcher {
   public:
    platform::Result<base::FetchedValue> FetchHandle(const base::Context*, std::string_view,
                                                     base::BlobFileID, uint32_t,
                                                     std::string*) override {
      return platform::Unexpected(err);
    }
    platform::Error err;
  };
  CorruptFetcher corrupt_fetcher_;
  base::LazyFetcher corrupt_lazy_fetcher_;
};

}  // namespace varnel::sstable
