// Values as internal iterators yield them: in place (the bytes sit beside the key in a
// memtable, batch or block) or separated (only a handle is at hand and the bytes are fetched
// from a value block or blob file on demand).
//
// A LazyValue views memory of whoever produced it and is valid as long as that memory is
// (for an iterator's entry: until its next positioning call). Clone makes it independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/bytealloc/bytealloc.h"

namespace varnel::base {

// A small attribute kept beside a separated value's handle, readable without fetching.
using ShortAttribute = uint8_t;

struct AttributeAndLen {
  uint32_t value_len = 0;  // length of the separated value
  ShortAttribute short_attribute = 0;
};

// The result of reading a value. caller_owned: the bytes were copied into the caller's
// buffer; otherwise they belong to the fetcher (or the iterator's memory).
struct FetchedValue {
  std::string_view value;
  bool caller_owned = false;
};

// Fetches separated values. Implementations live with the table and blob readers.
class ValueFetcher {
 public:
  virtual ~ValueFetcher() = default;
  // May copy the value into *buf (growing it) and return it with caller_owned set.
  virtual platform::Result<FetchedValue> FetchHandle(const Context* ctx, std::string_view handle,
                                                     BlobFileID blob_file_id, uint32_t value_len,
                                                     std::string* buf) = 0;
};

// For readers without a real fetcher: every fetch is an assertion failure.
ValueFetcher* ErrValueFetcher();

struct LazyFetcher {
  ValueFetcher* fetcher = nullptr;
  AttributeAndLen attribute;
  BlobFileID blob_file_id{0};  // zero: a value block of the same table
};

struct LazyValue {
  // The value itself when fetcher is null, else a handle only the fetcher understands.
  std::string_view value_or_handle;
  LazyFetcher* fetcher = nullptr;

  // In place: the bytes, not caller-owned. Separated: fetched with the background context.
  platform::Result<FetchedValue> Value(std::string* buf) const {
    if (fetcher == nullptr) return FetchedValue{value_or_handle, false};
    return Fetch(buf);
  }
  size_t Len() const {
    return fetcher != nullptr ? fetcher->attribute.value_len : value_or_handle.size();
  }
  // (attribute, true) for a separated value, (0, false) in place.
  std::pair<ShortAttribute, bool> TryGetShortAttribute() const {
    if (fetcher == nullptr) return {0, false};
    return {fetcher->attribute.short_attribute, true};
  }
  // A copy whose bytes live in *buf; when separated, *fetcher_copy receives the source's
  // fetcher record and the copy points to it. An empty value_or_handle copies nothing and
  // gives an empty one.
  LazyValue Clone(bytealloc::A* buf, LazyFetcher* fetcher_copy) const;

 private:
  platform::Result<FetchedValue> Fetch(std::string* buf) const;
};

// The value of an InternalKV.
class InternalValue {
 public:
  InternalValue() = default;
  explicit InternalValue(base::LazyValue lv) : lv_(lv) {}

  static InternalValue MakeInPlace(std::string_view v) {
    return InternalValue(base::LazyValue{v, nullptr});
  }

  bool IsBlobValueHandle() const {
    return lv_.fetcher != nullptr && lv_.fetcher->blob_file_id != BlobFileID{0};
  }
  bool IsInPlaceValue() const { return lv_.fetcher == nullptr; }
  // REQUIRES: IsInPlaceValue().
  std::string_view InPlaceValue() const { return lv_.value_or_handle; }
  const base::LazyValue& LazyValue() const { return lv_; }
  size_t Len() const { return lv_.Len(); }
  // The bytes held: the value in place, the handle when separated.
  size_t InternalLen() const { return lv_.value_or_handle.size(); }
  std::string_view ValueOrHandle() const { return lv_.value_or_handle; }
  platform::Result<FetchedValue> Value(std::string* buf) const { return lv_.Value(buf); }
  InternalValue Clone(bytealloc::A* buf, LazyFetcher* fetcher_copy) const {
    return InternalValue(lv_.Clone(buf, fetcher_copy));
  }

 private:
  base::LazyValue lv_;
};

}  // namespace varnel::base
