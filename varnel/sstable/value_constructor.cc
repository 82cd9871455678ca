/*
 * Builds lazy values from the stored bytes of separated values. The first byte picks the path:
 * value-block handles go to vb_reader, blob handles are decoded here and bound to lazy_fetcher_,
 * and anything else goes to Corrupt. The blob and corrupt paths each reuse one member fetcher, so
 * the next value built the same way changes what an earlier one refers to.
 */
#include "varnel/sstable/value_constructor.h"

#include "varnel/internal/base/error.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/block/value_prefix.h"
#include "varnel/sstable/reader.h"

namespace varnel::sstable {

DefaultInternalValueConstructor::DefaultInternalValueConstructor() {
  corrupt_lazy_fetcher_.fetcher = &corrupt_fetcher_;
}

base::InternalValue DefaultInternalValueConstructor::Corrupt(std::string msg, std::string_view v) {
  // Passed through %s so that a percent sign in msg is not read as a format.
  corrupt_fetcher_.err = base::CorruptionErrorf("%s", msg.c_str());
  corrupt_lazy_fetcher_.attribute = {};
  return base::InternalValue(base::LazyValue{v, &corrupt_lazy_fetcher_});
}

base::InternalValue DefaultInternalValueConstructor::GetInternalValueForPrefixAndValueHandle(
    std::string_view v) {
  // Has to come before v[0] is read.
  if (v.empty()) return Corrupt("block: empty value handle", v);
  const block::ValuePrefix p = static_cast<uint8_t>(v[0]);
  if (block::IsValueBlockHandle(p)) {
    if (vb_reader == nullptr) {
      return Corrupt("varnel/table: value-block handle in a table without value blocks", v);
    }
    return vb_reader->GetInternalValueForPrefixAndValueHandle(v);
  }
  if (!block::IsBlobValueHandle(p)) {
    char buf[64];
    snprintf(buf, sizeof(buf), "block: %x is neither a valblk or blob handle prefix", p);
    return Corrupt(buf, v);
  }
  auto preface = blob::DecodeInlineHandlePreface(v.substr(1));
  if (!preface) return Corrupt("block: truncated blob handle", v);
  const uint32_t ref_id = preface->first.reference_id;
  const uint32_t value_len = preface->first.value_len;
  const std::string_view rest = preface->second;
  // The hook comes first: when it is set, neither the references nor the statistics are touched.
  if (blob_context != nullptr && blob_context->blob_handle_fn) {
    return blob_context->blob_handle_fn(ref_id, value_len, rest);
  }
  if (blob_context == nullptr || blob_context->references == nullptr) {
    return Corrupt("blob references not configured", v);
  }
  if (env != nullptr && env->stats != nullptr) {
    env->stats->separated_point_value.count++;
    env->stats->separated_point_value.value_bytes += value_len;
  }
  lazy_fetcher_.fetcher = blob_context->value_fetcher != nullptr ? blob_context->value_fetcher
                                                                 : base::ErrValueFetcher();
  // The short attribute is the prefix's low three bits, so a prefix ending in binary 011 gives 3.
  lazy_fetcher_.attribute = {value_len, static_cast<base::ShortAttribute>(p & 0x07)};
  lazy_fetcher_.blob_file_id = blob_context->references->BlobFileIDByID(ref_id);
  return base::InternalValue(base::LazyValue{rest, &lazy_fetcher_});
}

}  // namespace varnel::sstable
