/*
 * Prints safe and unsafe parts into one line and checks both forms; marker characters inside the
 * key come out as question marks.
 */
#include "varnel/internal/redact/redact.h"

#include <gtest/gtest.h>

namespace varnel::redact {
namespace {

TEST(Printer, MarksUnsafeValuesAndStripsMarkersForPlainText) {
  Printer p;
  p.Safef("[JOB %d] ", 7);
  p.Unsafe("key \u2039x\u203a");
  p.Safe(" done");
  EXPECT_EQ(p.RedactableText(), "[JOB 7] \u2039key ?x?\u203a done");
  EXPECT_EQ(p.PlainText(), "[JOB 7] key ?x? done");
}

}  // namespace
}  // namespace varnel::redact
