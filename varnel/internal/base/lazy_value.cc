/*
 * Carries out the part of a lazy value that needs more than its own view: fetching separated bytes
 * and copying the value out of its producer's memory. Fetch passes the handle with the fetcher
 * record's file id and length, and turns to the failing fetcher when the record names none.
 */
#include "varnel/internal/base/lazy_value.h"

#include <string>

namespace varnel::base {
namespace {

class ErrValueFetcherImpl final : public ValueFetcher {
 public:
  platform::Result<FetchedValue> FetchHandle(const Context*, std::string_view,
                                             BlobFileID blob_file_id, uint32_t value_len,
                                             std::string*) override {
    return platform::Unexpected(platform::errors::AssertionFailedf(
        "unexpected blob value: %u-byte from %s", value_len, String(blob_file_id).c_str()));
  }
};

}  // namespace

ValueFetcher* ErrValueFetcher() {
  // Created once on first use and never deleted, so the pointer stays usable during static
  // destruction.
  static ErrValueFetcherImpl* const f = new ErrValueFetcherImpl();
  return f;
}

platform::Result<FetchedValue> LazyValue::Fetch(std::string* buf) const {
  // A fetcher record without a fetcher is a reader's bug; fail the read, not the process.
  ValueFetcher* f = fetcher->fetcher != nullptr ? fetcher->fetcher : ErrValueFetcher();
  return f->FetchHandle(nullptr, value_or_handle, fetcher->blob_file_id,
                        fetcher->attribute.value_len, buf);
}

LazyValue LazyValue::Clone(bytealloc::A* buf, LazyFetcher* fetcher_copy) const {
  LazyValue out;
  if (!value_or_handle.empty()) out.value_or_handle = buf->Copy(value_or_handle);
  if (fetcher != nullptr) {
    *fetcher_copy = *fetcher;
    // The copy points at the caller's record, which must therefore outlive it. For an in-place
    // value *fetcher_copy is left untouched.
    out.fetcher = fetcher_copy;
  }
  return out;
}

}  // namespace varnel::base
