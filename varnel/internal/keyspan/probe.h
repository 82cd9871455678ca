// Probes for span iterators: small expressions such as
// (If (And OpNext (OnIndex 2)) ErrInjected noop) that say, per call on a span iterator,
// whether to inject an error, return a fixed span, do nothing, or log the call. The three
// parsers (values, predicates over a call, probes) and the printed forms are provided here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "varnel/internal/dsl/dsl.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

// The kind of span-iterator call being probed.
enum class OpKind : uint8_t {
  kSeekGE = 0,
  kSeekLT = 1,
  kFirst = 2,
  kLast = 3,
  kNext = 4,
  kPrev = 5,
  kClose = 6,
};
// "OpSeekGE", "OpSeekLT", "OpFirst", "OpLast", "OpNext", "OpPrev", "OpClose".
std::string OpKindName(OpKind k);

// One probed call and what it returned.
struct Op {
  OpKind kind = OpKind::kSeekGE;
  std::string seek_key;        // the key of a seek
  const Span* span = nullptr;  // the span returned, or none
  platform::Error err;         // the error returned, or none
};

struct ProbeContext {
  Op op;
};

using ProbePredicate = dsl::PredicatePtr<ProbeContext*>;

// A value compared by (Equal a b): bytes, or nothing.
class Valuer {
 public:
  virtual ~Valuer() = default;
  virtual std::string String() const = 0;
  virtual std::optional<std::string> Value(const ProbeContext* ctx) const = 0;
};
using ValuerPtr = std::shared_ptr<const Valuer>;

// A probe; prints as it parses. Holds what it would inject (an error, a span, a log prefix).
class Probe {
 public:
  virtual ~Probe() = default;
  virtual std::string String() const = 0;
};
using ProbePtr = std::shared_ptr<const Probe>;

// The error of the ErrInjected probe: "injected error".
const platform::Error& ErrInjected();

// Values: the constant StartKey and (Bytes "s").
dsl::Parser<ValuerPtr>& ValuerParser();
// Predicates over a call: the OpKind names, Not, And, Or, OnIndex and (Equal value value).
dsl::Parser<ProbePredicate>& ProbePredicateParser();
// Probes: ErrInjected, noop, (If predicate probe probe), (Return nil), (Return "span text")
// and (Log "prefix").
dsl::Parser<ProbePtr>& ProbeParser();

}  // namespace varnel::keyspan
