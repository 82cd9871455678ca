// Helpers shared by the tests of the store's iterator.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/testutil/testutil.h"
#include "varnel/db.h"
#include "varnel/iterator.h"

namespace varnel::itertest {

// "b:P=x R[a-c)1=t!": the key, then P with its point value, R with the range key's bounds and
// suffix=value pairs, or both, and "!" when the range key changed; "err(...)" for an error,
// "." once exhausted.
inline std::string State(Iterator* it) {
  if (!it->Valid()) {
    platform::Error err = it->Error();
    return err ? "err(" + err.Message() + ")" : ".";
  }
  std::string out(it->Key());
  out += ":";
  auto [p, r] = it->HasPointAndRange();
  if (p) out += "P=" + std::string(it->Value());
  if (r) {
    out += "R[" + std::string(*it->RangeStart()) + "-" + std::string(*it->RangeEnd()) + ")";
    for (const RangeKeyData& k : it->RangeKeys()) {
      out += std::string(k.suffix) + "=" + std::string(k.value);
    }
  }
  if (it->RangeKeyChanged()) out += "!";
  return out;
}

// Prefixes a to e, each bare and with suffixes 1 to 3.
inline const std::vector<std::string>& PrefixedKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (char p = 'a'; p <= 'e'; p++) {
      k.push_back(std::string{p});
      for (char s = '1'; s <= '3'; s++) k.push_back(std::string{p, s});
    }
    return k;
  }();
  return keys;
}

// Every key and value the store's iterator yields, read at the latest sequence number.
inline std::map<std::string, std::string> Contents(DB* db) {
  std::map<std::string, std::string> out;
  platform::Result<std::unique_ptr<Iterator>> it = db->NewIter(nullptr);
  EXPECT_OK(it);
  if (!it) return out;
  for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
    out[std::string((*it)->Key())] = std::string((*it)->Value());
  }
  EXPECT_OK((*it)->Close());
  return out;
}

}  // namespace varnel::itertest
