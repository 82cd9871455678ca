// The batch reader over any representation. Checked: the header reads back what SetSeqNum and
// SetCount store; reading stops at the end or with an invalid-batch error; the records read,
// laid out again in the canonical form, read back the same.
#include <cstring>

#include "fuzz/fuzz.h"
#include "platform/errors/errors.h"
#include "varnel/batchrepr/batchrepr.h"

namespace {

namespace batchrepr = varnel::batchrepr;
using varnel::base::InternalKeyKind;

// Emits the low seven bits first; the cast to char keeps just the low byte. For example, 300
// becomes 0xac 0x02: its low seven bits are 0x2c, plus the continuation bit, and 300 >> 7 is 2.
void PutVarint32(std::string* out, uint32_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void PutStr(std::string* out, std::string_view s) {
  PutVarint32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

// The records in the shortest layout, after a header of seq and count.
std::string Encode(varnel::base::SeqNum seq, uint32_t count,
                   const std::vector<batchrepr::Entry>& entries) {
  std::string repr(batchrepr::kHeaderLen, '\0');
  batchrepr::SetSeqNum(repr, seq);
  batchrepr::SetCount(repr, count);
  for (const batchrepr::Entry& e : entries) {
    repr.push_back(static_cast<char>(e.kind));
    PutStr(&repr, e.key);
    if (e.value) PutStr(&repr, *e.value);
  }
  return repr;
}

struct Read {
  // The entries are views into the string given to ReadAll, so that string must outlive them.
  std::vector<batchrepr::Entry> entries;
  platform::Error err;
};

Read ReadAll(std::string_view repr) {
  Read out;
  batchrepr::Reader r = batchrepr::Read(repr);
  // A record takes at least two bytes, its kind and its key length, so size + 1 calls are enough
  // to meet the end or an error. Running out of iterations means the reader stopped advancing.
  for (size_t i = 0; i <= repr.size(); i++) {
    auto e = r.Next();
    if (!e) {
      out.err = e.error();
      return out;
    }
    if (!e->has_value()) return out;
    out.entries.push_back(**e);
  }
  fuzz::Fail(__FILE__, __LINE__, "reader ends", "more records than bytes");
}

bool Same(const std::vector<batchrepr::Entry>& a, const std::vector<batchrepr::Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // Comparing the optionals keeps an absent value distinct from an empty one.
    if (a[i].kind != b[i].kind || a[i].key != b[i].key || a[i].value != b[i].value) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  using E = batchrepr::Entry;
  // 300 bytes need a two-byte length, so the seeds include a varint with a continuation bit.
  const std::string big(300, 'v');
  std::vector<std::vector<E>> batches = {
      {},
      {E{InternalKeyKind::kSet, "k", "v"}},
      {E{InternalKeyKind::kSet, "a", "1"}, E{InternalKeyKind::kDelete, "b", std::nullopt},
       E{InternalKeyKind::kMerge, "c", big}, E{InternalKeyKind::kLogData, "", std::nullopt},
       E{InternalKeyKind::kSingleDelete, "d", std::nullopt},
       E{InternalKeyKind::kRangeDelete, "e", "f"}, E{InternalKeyKind::kRangeKeySet, "g", "h"},
       E{InternalKeyKind::kDeleteSized, "i", "\x05"}, E{InternalKeyKind::kExcise, "j", "k"}},
  };
  std::vector<std::string> seeds;
  for (const auto& b : batches) {
    seeds.push_back(Encode(42, static_cast<uint32_t>(b.size()), b));
  }
  // One byte short of a header, which seeds the path where ReadHeader returns nullopt.
  seeds.push_back(std::string(batchrepr::kHeaderLen - 1, '\0'));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view repr = fuzz::AsString(data, size);
  std::optional<batchrepr::Header> h = batchrepr::ReadHeader(repr);
  FUZZ_CHECK(h.has_value() == (size >= batchrepr::kHeaderLen));
  if (h) {
    FUZZ_CHECK(batchrepr::ReadSeqNum(repr) == h->seq_num);
    std::string copy(repr);
    batchrepr::SetSeqNum(copy, h->seq_num);
    batchrepr::SetCount(copy, h->count);
    // Storing back what was read must leave the bytes unchanged, including the records after the
    // header.
    FUZZ_CHECK(copy == repr);
  }

  Read first = ReadAll(repr);
  if (first.err) {
    FUZZ_CHECK_MSG(platform::errors::Is(first.err, batchrepr::ErrInvalidBatch()),
                   first.err.Message());
  }
  for (const batchrepr::Entry& e : first.entries) {
    FUZZ_CHECK(e.kind <= varnel::base::kInternalKeyKindMax);
  }
  // Records read before an error are kept, so they are encoded here too and must then read back
  // without one. The result is not compared with repr, since the input may hold longer varints
  // than needed: 0x81 0x00 decodes to 1 and is written again as 0x01.
  std::string again = Encode(h ? h->seq_num : 0, h ? h->count : 0, first.entries);
  Read second = ReadAll(again);
  FUZZ_CHECK(!second.err);
  FUZZ_CHECK(Same(first.entries, second.entries));
  // Once in the shortest layout, another round of reading and encoding must give identical bytes.
  FUZZ_CHECK(Encode(h ? h->seq_num : 0, h ? h->count : 0, second.entries) == again);
  return 0;
}
