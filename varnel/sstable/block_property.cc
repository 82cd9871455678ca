/*
 * Carries block properties from the collectors that compute them to the filters that read them
 * back. While a table is written, BlockPropertyCollectors asks its collectors in list order, and
 * the encoder stores each non-empty property under the list position as short ID. FinishTable
 * records that ID with the table's property under the collector's name. A reader starts at
 * IntersectsTable, which uses those names to map short IDs to filters; Intersects then walks a
 * block's entries in the same ID order. The obsolete-key collector needs a strict order: finish
 * the data block, add it to the index block, then finish the index block.
 */
#include "varnel/sstable/block_property.h"

#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"

namespace varnel::sstable {

using platform::Result;
using platform::Unexpected;

// Callers must add short IDs in increasing order: the decoder compares only the front entry with
// the ID it expects, so an entry stored behind a higher ID would not be matched in its turn.
void BlockPropertiesEncoder::AddProp(ShortID id, std::string_view prop) {
  if (prop.empty()) return;
  const size_t n = 1 + base::UvarintLen(prop.size()) + prop.size();
  // Grows once for the whole entry instead of during the three appends. A 200-byte property needs
  // 1 + 2 + 200 = 203 bytes, so an empty buffer with less room than that asks for 406.
  if (props_.capacity() - props_.size() < n) {
    props_.reserve(std::max(props_.size() + 2 * n, 2 * props_.capacity()));
  }
  props_.push_back(static_cast<char>(id));
  base::AppendUvarint(&props_, prop.size());
  props_.append(prop);
}

Result<std::pair<ShortID, std::optional<std::string_view>>> BlockPropertiesDecoder::Next() {
  const ShortID id = static_cast<ShortID>(next_id_++);
  // An entry with another ID is left in place and waits for its turn: with only ID 2 stored, the
  // calls for 0 and 1 report no property and the third call consumes it.
  if (rest_.empty() || static_cast<uint8_t>(rest_[0]) != id) {
    return std::pair<ShortID, std::optional<std::string_view>>{id, std::nullopt};
  }
  uint64_t len = 0;
  const size_t n = base::GetUvarint(rest_.data() + 1, rest_.data() + rest_.size(), &len);
  // The length is compared with the bytes left after the ID and the varint, not added to an
  // offset, so a huge decoded length cannot wrap around and pass. Zero is rejected because the
  // encoder writes no empty property.
  if (n == 0 || len == 0 || len > rest_.size() - 1 - n) {
    return Unexpected(base::CorruptionErrorf("corrupt block property length"));
  }
  const std::string_view prop = rest_.substr(1 + n, len);
  rest_.remove_prefix(1 + n + len);
  return std::pair<ShortID, std::optional<std::string_view>>{id, prop};
}

Result<std::unique_ptr<BlockPropertiesFilterer>> BlockPropertiesFilterer::IntersectsTable(
    std::vector<base::BlockPropertyFilter*> filters, BoundLimitedBlockPropertyFilter* bound_limited,
    const std::map<std::string, std::string, std::less<>>& user_properties,
    std::string_view synthetic_suffix) {
  auto f = std::make_unique<BlockPropertiesFilterer>();
  f->filters_ = std::move(filters);
  f->bound_limited_ = bound_limited;
  f->synthetic_suffix_ = std::string(synthetic_suffix);
  // Extends the index just far enough to hold id, filling new slots with -1 for "no filter". The
  // final size also sets how many short IDs Intersects decodes, so entries above the highest ID of
  // interest are not looked at.
  auto cover = [&](ShortID id) {
    if (f->short_id_to_filters_index_.size() <= id) {
      f->short_id_to_filters_index_.resize(size_t{id} + 1, -1);
    }
  };
  for (size_t i = 0; i < f->filters_.size(); i++) {
    base::BlockPropertyFilter* filter = f->filters_[i];
    const std::string name = filter->Name();
    auto it = user_properties.find(name);
    // Written without this collector: the filter cannot exclude anything of the table.
    if (it == user_properties.end()) continue;
    if (it->second.empty()) {
      return Unexpected(
          base::CorruptionErrorf("block properties for %s is corrupted", name.c_str()));
    }
    // A table property is the short ID byte followed by the property: "\x01" and "9" mean ID 1
    // with property "9". The ID comes from the table because a collector's position can differ
    // between tables.
    const ShortID id = static_cast<uint8_t>(it->second[0]);
    Result<bool> ok = f->Ask(filter, std::string_view(it->second).substr(1));
    if (!ok) return Unexpected(ok.error());
    // A null pointer inside a successful result means the table is excluded, so callers must test
    // the pointer as well as the error.
    if (!*ok) return std::unique_ptr<BlockPropertiesFilterer>();
    cover(id);
    f->short_id_to_filters_index_[id] = static_cast<int>(i);
  }
  // The bound-limited filter is not asked about the table's property, as its verdict counts only
  // within bounds that are not checked here. Only its short ID is taken, for the later block
  // checks.
  if (bound_limited != nullptr) {
    const std::string name = bound_limited->Name();
    if (auto it = user_properties.find(name); it != user_properties.end()) {
      if (it->second.empty()) {
        return Unexpected(
            base::CorruptionErrorf("block properties for %s is corrupted", name.c_str()));
      }
      const ShortID id = static_cast<uint8_t>(it->second[0]);
      f->bound_limited_short_id_ = id;
      cover(id);
    }
  }
  return f;
}

// With a synthetic suffix, the stored property describes keys whose suffixes differ from those the
// reader sees, so the filter gets both the property and the suffix to decide.
Result<bool> BlockPropertiesFilterer::Ask(base::BlockPropertyFilter* f,
                                          std::string_view prop) const {
  return synthetic_suffix_.empty() ? f->Intersects(prop)
                                   : f->SyntheticSuffixIntersects(prop, synthetic_suffix_);
}

Result<IntersectsResult> BlockPropertiesFilterer::Intersects(std::string_view props) const {
  BlockPropertiesDecoder d(props);
  bool maybe_excluded = false;
  // Next is called once per slot, even for IDs without a filter, to keep the decoder in step with
  // the index. A block without an entry reaches its filter as an empty property, which the filter
  // must interpret itself.
  for (size_t i = 0; i < short_id_to_filters_index_.size(); i++) {
    auto next = d.Next();
    if (!next) return Unexpected(next.error());
    const auto [id, prop] = *next;
    const std::string_view p = prop.value_or(std::string_view());
    if (const int fi = short_id_to_filters_index_[id]; fi >= 0) {
      Result<bool> ok = Ask(filters_[fi], p);
      if (!ok) return Unexpected(ok.error());
      if (!*ok) return IntersectsResult::kExcluded;
    } else if (static_cast<int>(id) == bound_limited_short_id_) {
      Result<bool> ok = Ask(bound_limited_, p);
      if (!ok) return Unexpected(ok.error());
      // Excluded only if the block lies within the filter's bounds; a later filter may still
      // exclude it outright.
      if (!*ok) maybe_excluded = true;
    }
  }
  return maybe_excluded ? IntersectsResult::kMaybeExcluded : IntersectsResult::kIntersects;
}

platform::Error ObsoleteKeyBlockPropertyCollector::AddCollectedWithSuffixReplacement(
    std::string_view old_prop, std::string_view, std::string_view) {
  // Decoded only to reject a malformed property; the answer is dropped. A block that carried "t"
  // therefore finishes with an empty property after the replacement.
  if (Result<bool> r = ObsoleteKeyBlockPropertyDecode(old_prop); !r) return r.error();
  // A block copied with replaced suffixes counts as holding live keys.
  block_is_non_obsolete_ = true;
  return {};
}

// Must run after FinishDataBlock, which still reads the block flag. Clearing the flag here starts
// the next data block afresh; without this call, one live key would mark the following blocks as
// live too.
void ObsoleteKeyBlockPropertyCollector::AddPrevDataBlockToIndexBlock() {
  if (block_is_non_obsolete_) index_is_non_obsolete_ = true;
  block_is_non_obsolete_ = false;
}

namespace {
// Returns only what was appended, not what buf already held. FinishTable passes a buffer starting
// with the short ID byte, so the view is "t" or empty while buf becomes the whole stored value.
std::string_view AppendObsolete(std::string* buf, bool non_obsolete) {
  const size_t start = buf->size();
  if (!non_obsolete) buf->push_back('t');
  return std::string_view(*buf).substr(start);
}
}  // namespace

Result<std::string_view> ObsoleteKeyBlockPropertyCollector::FinishDataBlock(std::string* buf) {
  // The table flag is gathered here and is not reset, so FinishTable must come after the last data
  // block has been finished.
  if (block_is_non_obsolete_) table_is_non_obsolete_ = true;
  return AppendObsolete(buf, block_is_non_obsolete_);
}

Result<std::string_view> ObsoleteKeyBlockPropertyCollector::FinishIndexBlock(std::string* buf) {
  std::string_view p = AppendObsolete(buf, index_is_non_obsolete_);
  index_is_non_obsolete_ = false;
  return p;
}

Result<std::string_view> ObsoleteKeyBlockPropertyCollector::FinishTable(std::string* buf) {
  return AppendObsolete(buf, table_is_non_obsolete_);
}

platform::Error BlockPropertyCollectors::Init(const std::vector<Constructor>& ctors,
                                              bool with_obsolete) {
  list_.clear();
  obsolete_ = nullptr;
  n_configured_ = 0;
  // The obsolete-key collector takes a short ID too, so 256 constructors fit without it but make
  // 257 with it. The list is cleared before this check, which leaves it empty on failure.
  if (ctors.size() + (with_obsolete ? 1 : 0) > kMaxBlockPropertyCollectors) {
    return platform::errors::New("varnel: too many block property collectors");
  }
  list_.reserve(ctors.size() + 1);
  for (const Constructor& ctor : ctors) list_.push_back(ctor());
  // Counted before the obsolete-key collector is appended, so that AddPointKey can loop over the
  // configured collectors alone. obsolete_ merely points at an object that list_ owns.
  n_configured_ = list_.size();
  if (with_obsolete) {
    auto c = std::make_unique<ObsoleteKeyBlockPropertyCollector>();
    obsolete_ = c.get();
    list_.push_back(std::move(c));
  }
  return {};
}

std::string BlockPropertyCollectors::Names() const {
  std::string names = "[";
  for (size_t i = 0; i < list_.size(); i++) {
    if (i > 0) names.push_back(',');
    names.append(list_[i]->Name());
  }
  names.push_back(']');
  return names;
}

platform::Error BlockPropertyCollectors::AddPointKey(const base::InternalKey& key,
                                                     std::string_view value, bool is_obsolete) {
  for (size_t i = 0; i < n_configured_; i++) {
    if (platform::Error err = list_[i]->AddPointKey(key, value); err) return err;
  }
  // The obsolete-key collector is told through AddPoint because the common AddPointKey has no
  // parameter for obsolescence. If a configured collector fails, this step is not reached.
  if (obsolete_ != nullptr) obsolete_->AddPoint(is_obsolete);
  return {};
}

platform::Error BlockPropertyCollectors::AddRangeKeys(const keyspan::Span& span) {
  for (auto& c : list_) {
    if (platform::Error err = c->AddRangeKeys(span); err) return err;
  }
  return {};
}

Result<std::string_view> BlockPropertyCollectors::FinishBlock(
    BlockPropertiesEncoder* enc,
    Result<std::string_view> (BlockPropertyCollector::*finish)(std::string*)) {
  enc->Reset();
  for (size_t i = 0; i < list_.size(); i++) {
    // Scratch empties the one shared buffer on each round, so AddProp has to copy the property
    // before the next collector runs. An empty property adds no entry but still uses up its
    // position, which keeps the IDs fixed.
    Result<std::string_view> p = (list_[i].get()->*finish)(enc->Scratch());
    if (!p) return Unexpected(p.error());
    enc->AddProp(static_cast<ShortID>(i), *p);
  }
  return enc->Props();
}

Result<std::string_view> BlockPropertyCollectors::FinishDataBlock(BlockPropertiesEncoder* enc) {
  return FinishBlock(enc, &BlockPropertyCollector::FinishDataBlock);
}

Result<std::string_view> BlockPropertyCollectors::FinishIndexBlock(BlockPropertiesEncoder* enc) {
  return FinishBlock(enc, &BlockPropertyCollector::FinishIndexBlock);
}

void BlockPropertyCollectors::AddPrevDataBlockToIndexBlock() {
  for (auto& c : list_) c->AddPrevDataBlockToIndexBlock();
}

platform::Error BlockPropertyCollectors::FinishTable(
    std::map<std::string, std::string, std::less<>>* user_properties) {
  for (size_t i = 0; i < list_.size(); i++) {
    // The ID byte goes in first and the collector appends behind it, so p is needed only for its
    // error. A collector with an empty property still stores one byte, which lets IntersectsTable
    // learn its ID.
    std::string buf(1, static_cast<char>(i));
    Result<std::string_view> p = list_[i]->FinishTable(&buf);
    if (!p) return p.error();
    (*user_properties)[list_[i]->Name()] = std::move(buf);
  }
  return {};
}

Result<bool> ObsoleteKeyBlockPropertyDecode(std::string_view prop) {
  if (prop.empty()) return false;
  if (prop == "t") return true;
  // The bytes may be unprintable, so the message shows them in hex: "tt" becomes 7474.
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : prop) {
    hex.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    hex.push_back(kHex[static_cast<uint8_t>(c) & 0xf]);
  }
  return Unexpected(platform::errors::Newf("invalid obsolete block property %s", hex.c_str()));
}

Result<bool> ObsoleteKeyBlockPropertyFilter::Intersects(std::string_view prop) {
  Result<bool> all_obsolete = ObsoleteKeyBlockPropertyDecode(prop);
  if (!all_obsolete) return all_obsolete;
  // Inverted: "t" means that no key is live, so nothing intersects, while an empty property keeps
  // the block.
  return !*all_obsolete;
}

Result<bool> ObsoleteKeyBlockPropertyFilter::SyntheticSuffixIntersects(std::string_view prop,
                                                                       std::string_view) {
  Result<bool> all_obsolete = ObsoleteKeyBlockPropertyDecode(prop);
  if (!all_obsolete) return all_obsolete;
  // An obsolete block is reported as an error here, not as excluded, because a block read with a
  // synthetic suffix is expected to hold live keys.
  if (*all_obsolete) {
    return Unexpected(
        platform::errors::AssertionFailedf("block with synthetic suffix is obsolete"));
  }
  return true;
}

}  // namespace varnel::sstable
