// The span text form. Malformed text is a programming error of a test and panics; any other
// text parses to a span whose text parses back to the same text. A span copied from views into
// its own bytes keeps them.
#include "fuzz/fuzz.h"
#include "platform/errors/errors.h"
#include "varnel/internal/keyspan/span.h"

namespace keyspan = varnel::keyspan;

std::vector<std::string> fuzz::Seeds() {
  std::vector<std::string> seeds;
  for (const char* text : {"a-c:{(#5,RANGEKEYSET,t5,v) (#3,RANGEDEL)}", "a-b:{}",
                           "b-d:{(#4,RANGEKEYSET,,v) (#4,RANGEKEYUNSET,@2) (#2,RANGEKEYDEL)}",
                           "x-y:{(#inf,RANGEDEL) (#b7,RANGEDEL)}"}) {
    seeds.push_back(keyspan::ParseSpan(text).String());
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keyspan::Span s;
  try {
    s = keyspan::ParseSpan(fuzz::AsString(data, size));
  } catch (const platform::Panic&) {
    return 0;
  }
  FUZZ_CHECK(s.Valid());
  for (size_t i = 1; i < s.keys.size(); i++) FUZZ_CHECK(s.keys[i - 1].trailer >= s.keys[i].trailer);
  std::string text = s.String();
  keyspan::Span again;
  try {
    again = keyspan::ParseSpan(text);
  } catch (const platform::Panic& p) {
    fuzz::Fail(__FILE__, __LINE__, "the text of a parsed span parses", text + ": " + p.message);
  }
  FUZZ_CHECK_MSG(again.String() == text, again.String() + " vs " + text);

  // Copies whose sources view the destination's own bytes.
  keyspan::Span copy = s.Clone();
  copy.CopyFrom(keyspan::Span(*copy.start, *copy.end, copy.keys));
  FUZZ_CHECK_MSG(copy.String() == text, copy.String() + " vs " + text);
  for (keyspan::Key& k : copy.keys) {
    keyspan::Key view(k.trailer, k.suffix, k.value);
    k.CopyFrom(view);
  }
  FUZZ_CHECK_MSG(copy.String() == text, copy.String() + " vs " + text);
  return 0;
}
