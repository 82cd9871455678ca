/*
 * Packs point keys and values into columnar blocks and reads them back. A writer passes the result
 * of the key writer's ComparePrev to Add for each key, then calls Finish with a row count and the
 * matching size. For reading, InitDataBlockMetadata decodes the fixed columns and then lets the
 * schema build its key seeker on top of that decoder. Both directions agree on column numbers: the
 * schema's n key columns come first, and the five fixed ones follow as n to n + 4.
 */
#include "varnel/sstable/colblk/data_block.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::colblk {

namespace errors = platform::errors;

std::string KeyComparison::String() const {
  return errors::Format("(prefix={%d,common=%d} cmp=%d)", prefix_len, common_prefix_len,
                        user_key_comparison);
}

namespace {

int Sign(int c) { return (c > 0) - (c < 0); }

// Matches on the name alone, so a copy of the default comparer with another Split still counts.
// Such a copy must keep plain byte order, because its comparison functions are then bypassed.
bool IsBytewise(const base::Comparer* c) { return c->Name == base::DefaultComparer()->Name; }

class DefaultKeyWriter final : public KeyWriter {
 public:
  DefaultKeyWriter(const base::Comparer* c, int bundle_size) : c_(c), bytewise_(IsBytewise(c)) {
    prefixes_.Init(bundle_size);
    suffixes_.Init();
  }

  // Compares key with the last written row, so it must run before WriteKey stores key. With
  // prefixes split at '@', "pre100@1" followed by "pre101@0" gives prefix length 6, 5 shared bytes
  // and comparison 1, without a look at the suffixes.
  KeyComparison ComparePrev(std::string_view key) const override {
    const int32_t p = static_cast<int32_t>(c_->Split(key));
    const int n = prefixes_.Rows();
    if (n == 0) return {p, 0, 1};
    const std::string_view prev = prefixes_.UnsafeGet(n - 1);
    const size_t c = base::SharedPrefixLen(prev, key, std::min<size_t>(prev.size(), p));
    // Keys are expected in ascending order, so a new prefix found whole at the start of the
    // previous one means the two are equal, and the suffixes decide.
    if (c == static_cast<size_t>(p)) {
      const std::string_view suffix = key.substr(p), prev_suffix = suffixes_.UnsafeGet(n - 1);
      const int s =
          bytewise_ ? suffix.compare(prev_suffix) : c_->ComparePointSuffixes(suffix, prev_suffix);
      return {p, p, Sign(s)};
    }
    int32_t s = 1;
    // If the previous prefix ends at c, the new one extends it and is greater, and there is no
    // prev[c] to read. The casts make bytes from 0x80 up sort after ASCII where char is signed.
    if (prev.size() != c) s = static_cast<uint8_t>(key[c]) < static_cast<uint8_t>(prev[c]) ? -1 : 1;
    return {p, static_cast<int32_t>(c), s};
  }
  // The row number is unused because both builders append: rows must be written in order, with the
  // lengths ComparePrev returned for the same key.
  void WriteKey(int, std::string_view key, int32_t prefix_len, int32_t common) override {
    prefixes_.Put(key.substr(0, prefix_len), common);
    suffixes_.Put(key.substr(prefix_len));
  }
  void MaterializeKey(std::string* dst, int row) const override {
    dst->append(prefixes_.UnsafeGet(row));
    dst->append(suffixes_.UnsafeGet(row));
  }
  void FinishHeader(char*) override {}

  DataType GetDataType(int col) const override {
    return col == 0 ? DataType::kPrefixBytes : DataType::kBytes;
  }
  uint32_t Finish(int col, int rows, uint32_t offset, char* buf) override {
    switch (col) {
      case 0:
        return prefixes_.Finish(0, rows, offset, buf);
      case 1:
        return suffixes_.Finish(0, rows, offset, buf);
    }
    platform::Panicf("unknown default key column: %d", col);
  }
  int NumColumns() const override { return 2; }
  void Reset() override {
    prefixes_.Reset();
    suffixes_.Reset();
  }
  // Sizes are end offsets: the suffix column starts where the prefix column stops.
  uint32_t Size(int rows, uint32_t offset) const override {
    return suffixes_.Size(rows, prefixes_.Size(rows, offset));
  }
  uint32_t SizeUpperBound(int rows, uint32_t offset) const override {
    return suffixes_.SizeUpperBound(rows, prefixes_.SizeUpperBound(rows, offset));
  }
  void WriteDebug(std::string* w, int rows) const override {
    *w += "0: prefixes:       ";
    prefixes_.WriteDebug(w, rows);
    *w += "\n1: suffixes:       ";
    suffixes_.WriteDebug(w, rows);
    *w += "\n";
  }

 private:
  const base::Comparer* c_;
  bool bytewise_;
  PrefixBytesBuilder prefixes_;
  RawBytesBuilder suffixes_;
};

class DefaultKeySeeker final : public KeySeeker {
 public:
  platform::Error Init(const base::Comparer* c, const DataBlockDecoder* d) {
    c_ = c;
    bytewise_ = IsBytewise(c);
    d_ = d;
    rows_ = d->GetBlockDecoder().Rows();
    // An empty block leaves both column views unset. The searches and StepColumns test rows_
    // first; the materializing methods need an existing row.
    if (rows_ == 0) return {};
    auto p = d->GetBlockDecoder().GetPrefixBytes(0);
    if (!p) return p.error();
    prefixes_ = *p;
    auto s = d->GetBlockDecoder().GetRawBytes(1);
    if (!s) return s.error();
    suffixes_ = *s;
    return {};
  }

  bool IsLowerBound(std::string_view key, std::string_view synthetic_suffix) const override {
    if (rows_ == 0) return true;
    const size_t p = c_->Split(key);
    const std::string_view first = prefixes_.UnsafeFirstSlice();
    if (int c = Cmp(first, key.substr(0, p)); c != 0) return c > 0;
    const std::string_view s = synthetic_suffix.empty() ? suffixes_.At(0) : synthetic_suffix;
    return Cmp(s, key.substr(p)) >= 0;
  }

  // Finds the prefix, then binary searches the suffixes of the rows sharing it. If rows 4 to 6
  // hold @0, @1 and @2, seeking @2 rejects row 4 and narrows the rest to row 6. Seeking @3 ends at
  // row 7, the start of the next prefix, still with true because the prefix was found.
  std::pair<int, bool> SeekGE(std::string_view key, int, int8_t) const override {
    if (rows_ == 0) return {0, false};
    const size_t p = c_->Split(key);
    auto [row, eq] = prefixes_.Search(key.substr(0, p));
    if (!eq) return {row, false};
    const std::string_view x = key.substr(p);
    int lo = row;
    if (SuffixCmp(suffixes_.At(lo), x) >= 0) return {lo, true};
    lo++;
    // The next prefix change ends the run; suffixes are ordered within one prefix, so the search
    // must not cross it.
    int hi = d_->PrefixChanged().SeekSetBitGE(lo);
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (SuffixCmp(suffixes_.At(mid), x) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return {lo, true};
  }

  std::string_view MaterializeUserKey(PrefixBytesIter* ki, int prev_row, int row) const override {
    return Materialize(ki, prev_row, row, suffixes_.At(row));
  }
  std::string_view MaterializeUserKeyWithSyntheticSuffix(PrefixBytesIter* ki,
                                                         std::string_view suffix, int prev_row,
                                                         int row) const override {
    return Materialize(ki, prev_row, row, suffix);
  }
  bool StepColumns(PrefixBytes* prefixes, RawBytes* suffixes) const override {
    if (rows_ == 0) return false;
    *prefixes = prefixes_;
    *suffixes = suffixes_;
    return true;
  }

 private:
  // Builds the prefix in ki and writes the suffix behind it. The returned view points into ki's
  // buffer, so it lasts until ki next changes.
  std::string_view Materialize(PrefixBytesIter* ki, int prev_row, int row,
                               std::string_view suffix) const {
    // SetNext moves on from the row ki holds. Without the test for prev_row >= 0, a prev_row of -1
    // would pass as the row before row 0.
    if (prev_row >= 0 && row == prev_row + 1) {
      prefixes_.SetNext(ki);
    } else {
      prefixes_.SetAt(ki, row);
    }
    const size_t n = ki->Len();
    char* b = ki->Room(n + suffix.size());
    CopyKeyBytes(b + n, suffix.data(), suffix.size());
    return std::string_view(b, n + suffix.size());
  }
  int Cmp(std::string_view a, std::string_view b) const {
    return bytewise_ ? base::BytewiseCompare(a, b) : c_->Compare(a, b);
  }
  int SuffixCmp(std::string_view a, std::string_view b) const {
    return bytewise_ ? base::BytewiseCompare(a, b) : c_->ComparePointSuffixes(a, b);
  }

  const base::Comparer* c_ = nullptr;
  bool bytewise_ = false;
  const DataBlockDecoder* d_ = nullptr;
  int rows_ = 0;
  PrefixBytes prefixes_;
  RawBytes suffixes_;
};

static_assert(sizeof(DefaultKeySeeker) <= kKeySeekerMetadataSize);
// The seeker is built by placement new inside a byte array and nothing here runs its destructor,
// so it must not own anything that needs one.
static_assert(std::is_trivially_destructible_v<DefaultKeySeeker>);

}  // namespace

KeySchema DefaultKeySchema(const base::Comparer* comparer, int bundle_size) {
  if (bundle_size <= 0 || (bundle_size & (bundle_size - 1)) != 0) {
    platform::Panicf("prefixbytes bundle size %d is not a power of 2", bundle_size);
  }
  KeySchema s;
  s.name = errors::Format("DefaultKeySchema(%s,%d)", comparer->Name.c_str(), bundle_size);
  s.header_size = 0;
  s.column_types = {DataType::kPrefixBytes, DataType::kBytes};
  s.new_key_writer = [comparer, bundle_size]() -> std::unique_ptr<KeyWriter> {
    return std::make_unique<DefaultKeyWriter>(comparer, bundle_size);
  };
  s.init_key_seeker_metadata = [comparer](KeySeekerMetadata* md, const DataBlockDecoder* d) {
    auto* ks = new (md->bytes) DefaultKeySeeker();
    return ks->Init(comparer, d);
  };
  s.key_seeker = [](const KeySeekerMetadata* md) -> const KeySeeker* {
    // The area is declared as char, so launder is needed to reach the object created in it.
    // init_key_seeker_metadata must have run on md first.
    return std::launder(reinterpret_cast<const DefaultKeySeeker*>(md->bytes));
  };
  return s;
}

// Keeps the schema pointer, so the schema must outlive the encoder's use. The new key writer ends
// pointers taken earlier from GetKeyWriter; Reset keeps the writer.
void DataBlockEncoder::Init(const KeySchema* schema) {
  schema_ = schema;
  key_writer_ = schema->new_key_writer();
  trailers_.Init();
  values_.Init();
  Reset();
}

void DataBlockEncoder::Reset() {
  key_writer_->Reset();
  trailers_.Reset();
  prefix_same_.Reset();
  values_.Reset();
  is_value_external_.Reset();
  is_obsolete_.Reset();
  enc_.Reset();
  rows_ = 0;
  maximum_key_length_ = 0;
}

void DataBlockEncoder::Add(const base::InternalKey& key, std::string_view value,
                           block::ValuePrefix value_prefix, const KeyComparison& kcmp,
                           bool is_obsolete) {
  const int r = rows_;
  key_writer_->WriteKey(r, key.user_key, kcmp.prefix_len, kcmp.common_prefix_len);
  // Records equal prefixes; Finish inverts the bits into the prefix-changed column that SeekGE
  // uses.
  if (kcmp.PrefixEqual()) prefix_same_.Set(r);
  if (is_obsolete) is_obsolete_.Set(r);
  trailers_.Set(r, key.trailer);
  if (block::IsInPlaceValue(value_prefix)) {
    values_.Put(value);
  } else {
    is_value_external_.Set(r);
    const char p = static_cast<char>(value_prefix);
    values_.PutConcat(std::string_view(&p, 1), value);
  }
  maximum_key_length_ = std::max<uint32_t>(maximum_key_length_, key.user_key.size());
  rows_ = r + 1;
}

size_t DataBlockEncoder::Size() const {
  const int rows = rows_;
  const int n = static_cast<int>(schema_->column_types.size());
  // Each of the n + 5 columns has a 5-byte descriptor, the maximum key length takes 4 bytes and
  // the block header 7, so 25 + 4 + 7 makes the 36. The calls below follow the order in Finish,
  // each starting at the offset where the previous column ended.
  uint32_t o = schema_->header_size + 5 * n + 36;
  o = key_writer_->Size(rows, o);
  o = trailers_.Size(rows, o);
  o = prefix_same_.InvertedSize(rows, o);
  o = values_.Size(rows, o);
  o = is_value_external_.Size(rows, o);
  o = is_obsolete_.Size(rows, o);
  return o + 1;
}

size_t DataBlockEncoder::SizeUpperBound() const {
  const uint32_t rows = static_cast<uint32_t>(rows_);
  const uint32_t n = static_cast<uint32_t>(schema_->column_types.size());
  uint32_t o = schema_->header_size + 5 * n + 36;
  o = key_writer_->SizeUpperBound(rows_, o);
  o += UintBuilder::SizeUpperBound(rows);         // trailers
  o += 3 * BitmapBuilder::SizeUpperBound(rows_);  // prefix changed, external, obsolete
  o = values_.SizeUpperBound(rows_, o);
  return o + 1;
}

// Needs rows to be at least 1, because the last key is rebuilt from row rows - 1. The inversion
// changes prefix_same_ in place, so call Reset before building another block.
std::pair<std::string_view, base::InternalKey> DataBlockEncoder::Finish(int rows, size_t size) {
  prefix_same_.Invert(rows);
  const int n = static_cast<int>(schema_->column_types.size());
  enc_.Init(size, Header{kBlockVersion, static_cast<uint16_t>(n + 5), static_cast<uint32_t>(rows)},
            schema_->header_size + 4);
  key_writer_->FinishHeader(enc_.Data());
  // If the last added row is left out, its key still counts here, so the stored length is an upper
  // bound for the block's keys.
  block::StoreLE32(enc_.Data() + schema_->header_size, maximum_key_length_);
  // The order of these calls sets the column numbers that DataBlockDecoder::Init looks up, so the
  // two must change together.
  enc_.Encode(rows, key_writer_.get());
  enc_.Encode(rows, &trailers_);
  enc_.Encode(rows, &prefix_same_);
  enc_.Encode(rows, &values_);
  enc_.Encode(rows, &is_value_external_);
  enc_.Encode(rows, &is_obsolete_);
  std::string_view b = enc_.Finish();
  last_user_key_tmp_.clear();
  key_writer_->MaterializeKey(&last_user_key_tmp_, rows - 1);
  return {b, base::InternalKey{last_user_key_tmp_, trailers_.Get(rows - 1)}};
}

std::string DataBlockEncoder::String() const {
  std::string s = errors::Format("size=%zu:\n", Size());
  key_writer_->WriteDebug(&s, rows_);
  const int n = static_cast<int>(schema_->column_types.size());
  s += errors::Format("%d: trailers:       ", n);
  trailers_.WriteDebug(&s, rows_);
  s += errors::Format("\n%d: prefix changed: ", n + 1);
  prefix_same_.WriteDebug(&s, rows_);
  s += errors::Format("\n%d: values:         ", n + 2);
  values_.WriteDebug(&s, rows_);
  s += errors::Format("\n%d: is-value-ext:   ", n + 3);
  is_value_external_.WriteDebug(&s, rows_);
  s += errors::Format("\n%d: is-obsolete:    ", n + 4);
  is_obsolete_.WriteDebug(&s, rows_);
  s += "\n";
  return s;
}

platform::Error DataBlockDecoder::Init(const KeySchema* schema, std::string_view data) {
  if (reinterpret_cast<uintptr_t>(data.data()) % 8 != 0) {
    return errors::New("data buffer not 8-byte aligned");
  }
  if (platform::Error err = d_.Init(data, schema->header_size + 4); err) return err;
  const int n = static_cast<int>(schema->column_types.size());
  // Checked before the fixed columns are fetched, since their numbers are counted from n. The key
  // columns are left to the key seeker.
  if (d_.GetHeader().columns != n + 5) {
    return errors::Newf("data block has %d columns; the key schema needs %d",
                        d_.GetHeader().columns, n + 5);
  }
  auto t = d_.Uints(n);
  if (!t) return t.error();
  trailers_ = *t;
  auto pc = d_.GetBitmap(n + 1);
  if (!pc) return pc.error();
  prefix_changed_ = *pc;
  auto v = d_.GetRawBytes(n + 2);
  if (!v) return v.error();
  values_ = *v;
  auto ext = d_.GetBitmap(n + 3);
  if (!ext) return ext.error();
  is_value_external_ = *ext;
  auto obs = d_.GetBitmap(n + 4);
  if (!obs) return obs.error();
  is_obsolete_ = *obs;
  maximum_key_length_ = block::LoadLE32(data.data() + schema->header_size);
  return {};
}

// Builds both parts in place, the decoder first because the seeker reads it. The default seeker
// keeps the decoder's address, so md must not move afterwards. A failure of either step, a
// misaligned buffer included, comes back as corruption.
platform::Error InitDataBlockMetadata(const KeySchema* schema, DataBlockMetadata* md,
                                      std::string_view data) {
  std::memset(static_cast<void*>(md), 0, sizeof(*md));
  new (&md->decoder) DataBlockDecoder();
  platform::Error err = md->decoder.Init(schema, data);
  if (!err) err = schema->init_key_seeker_metadata(&md->key_seeker, &md->decoder);
  if (err) {
    return base::CorruptionErrorf("error initializing data block metadata: %s",
                                  err.Message().c_str());
  }
  return {};
}

}  // namespace varnel::sstable::colblk
