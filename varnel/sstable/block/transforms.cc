/*
 * Builds the shared buffer behind a synthetic prefix and suffix, and puts a prefix on keys or
 * strips it again.
 */
#include "varnel/sstable/block/transforms.h"

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"

namespace varnel::sstable::block {

SyntheticPrefixAndSuffix SyntheticPrefixAndSuffix::Make(std::string_view prefix,
                                                        std::string_view suffix) {
  SyntheticPrefixAndSuffix r;
  // The null buf_ is what IsUnset tests.
  if (prefix.empty() && suffix.empty()) return r;
  auto buf = std::make_shared<std::string>();
  buf->reserve(prefix.size() + suffix.size());
  buf->append(prefix);
  buf->append(suffix);
  // The prefix length doubles as the suffix's offset: "ab" and "@5" give "ab@5", with the suffix
  // at 2.
  r.prefix_len_ = static_cast<uint32_t>(prefix.size());
  r.suffix_len_ = static_cast<uint32_t>(suffix.size());
  r.buf_ = std::move(buf);
  return r;
}

std::string SyntheticPrefix::Apply(std::string_view key) const {
  std::string r;
  r.reserve(prefix.size() + key.size());
  r.append(prefix);
  r.append(key);
  return r;
}

std::string_view SyntheticPrefix::Invert(std::string_view key) const {
  if (!key.starts_with(prefix)) {
    platform::Panicf("unexpected prefix: %s", base::FormatBytes(key).c_str());
  }
  // The result views key's bytes, so it lives no longer than they do.
  return key.substr(prefix.size());
}

}  // namespace varnel::sstable::block
