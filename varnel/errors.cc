/*
 * Builds the engine's error values, joins several failures into one and measures what an empty
 * memtable takes from its arena. Values made here sit in function-local statics: the first call
 * builds one, under the language's thread-safe initialisation, and later calls return the same
 * object. Some accessors pass on a value owned by base or batchrepr instead.
 */
#include "varnel/errors.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "varnel/batchrepr/batchrepr.h"
#include "varnel/internal/arenaskl/arena.h"
#include "varnel/internal/arenaskl/skiplist.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/humanize/humanize.h"

namespace varnel {

namespace errors = platform::errors;

namespace {

// Leaked on purpose: the values outlive every static destructor that might still report one.
const Error& Make(const char* text) { return *new Error(errors::New(text)); }

}  // namespace

const Error& ErrNotIndexed() {
  static const Error& e = Make("varnel: batch not indexed");
  return e;
}

// Hands on the reader's own object rather than a second one with equal text, so both names give
// one value.
const Error& ErrInvalidBatch() { return batchrepr::ErrInvalidBatch(); }

const Error& ErrCorruptedBatch() {
  static const Error& e = *new Error(base::CorruptionErrorf("corrupted batch"));
  return e;
}

const Error& ErrBatchTooLarge() {
  // The limit in the text is computed from kMaxBatchSize, so the message follows the constant.
  static const Error& e = *new Error(base::MarkCorruptionError(errors::New(
      "varnel: batch too large: >= " + humanize::ByteUnits.Uint64(kMaxBatchSize).text)));
  return e;
}

const Error& ErrEmptyTable() {
  static const Error& e = Make("varnel: empty table");
  return e;
}

const Error& ErrCancelledCompaction() {
  static const Error& e =
      Make("varnel: compaction cancelled by a concurrent operation, will retry compaction");
  return e;
}

const Error& ErrNotFound() { return base::ErrNotFound(); }

const Error& ErrClosed() {
  static const Error& e = Make("varnel: closed");
  return e;
}

const Error& ErrReadOnly() {
  static const Error& e = Make("varnel: read-only");
  return e;
}

const Error& ErrFlushFailing() {
  static const Error& e = Make("varnel: a flush fails");
  return e;
}

const Error& ErrRangeKeysNeedSplit() {
  static const Error& e = Make("varnel: Comparer.Split required for range key operations");
  return e;
}

const Error& ErrCorruption() { return base::ErrCorruption(); }

const Error& ErrReversePrefixIteration() {
  static const Error& e = Make("varnel: unsupported reverse prefix iteration");
  return e;
}

const Error& ErrDBDoesNotExist() {
  static const Error& e = Make("varnel: database does not exist");
  return e;
}

const Error& ErrDBAlreadyExists() {
  static const Error& e = Make("varnel: database already exists");
  return e;
}

const Error& ErrDBNotPristine() {
  static const Error& e = Make("varnel: database already exists and is not pristine");
  return e;
}

const Error& ErrSkipSharedIteration() {
  static const Error& e =
      Make("varnel: cannot use skip-shared iteration due to non-shareable files in lower levels");
  return e;
}

Error JoinErrors(const std::vector<Error>& errs) {
  Error first;
  std::string msg;
  std::vector<Error> rest;
  for (const Error& e : errs) {
    // Successes add neither a line nor a secondary: failures a and b with an empty error between
    // them give the text "a\nb".
    if (!e) continue;
    if (!first) {
      first = e;
    } else {
      msg += "\n";
      rest.push_back(e);
    }
    msg += e.Message();
  }
  // A lone failure is returned as it came, unwrapped; no failure at all returns the empty first.
  if (!first || rest.empty()) return first;
  Error out = platform::errors::WrapWithMessage(first, msg);
  for (const Error& e : rest) out = platform::errors::WithSecondary(out, e);
  return out;
}

uint64_t EmptyMemTableSize() {
  // The three lists must share one arena, because the result is their combined use, read before
  // any key is added. The 16384-byte buffer is only scratch space and goes when the lambda
  // returns.
  static const uint64_t size = [] {
    std::vector<uint8_t> buf(16 << 10);
    arenaskl::Arena arena(std::span<uint8_t>(buf.data(), buf.size()));
    arenaskl::Skiplist points(&arena, base::BytewiseCompare);
    arenaskl::Skiplist range_dels(&arena, base::BytewiseCompare);
    arenaskl::Skiplist range_keys(&arena, base::BytewiseCompare);
    return uint64_t{arena.Size()};
  }();
  return size;
}

}  // namespace varnel
