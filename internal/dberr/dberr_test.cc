/*
 * Checks that a client error keeps its text, kind and reason from creation to lookup. Errors are
 * built with New or ToError, put inside wrappers and marks, and read back with As and Is, which
 * share one search, so the table cases pin that search for both. The search-order checks and the
 * AtWrite checks build on it, since AtWrite rewrites whichever Error the search finds.
 */
#include "internal/dberr/dberr.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"

namespace korvane::dberr {
namespace {

namespace errors = platform::errors;

TEST(Dberr, NewFormatsAndCarriesKindAndReason) {
  platform::Error err =
      New(Kind::InvalidArgument, "LIMIT_EXCEEDED", "at most %d records per import", 1000);
  EXPECT_EQ(err.Message(), "at most 1000 records per import");
  auto e = As(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, Kind::InvalidArgument);
  EXPECT_EQ(e->reason, "LIMIT_EXCEEDED");
  EXPECT_EQ(e->msg, "at most 1000 records per import");
  EXPECT_EQ(e->retry_after.count(), 0);
  EXPECT_EQ(e->write, 0);
  // The format is applied even without arguments.
  EXPECT_EQ(New(Kind::NotFound, "NOT_FOUND", "100%% sure").Message(), "100% sure");
  EXPECT_EQ(New(Kind::NotFound, "NOT_FOUND", "no such endpoint").Message(), "no such endpoint");
}

TEST(Dberr, AsAndIsSeeThroughWrappingMarksAndFullTexts) {
  platform::Error base = New(Kind::Aborted, "VERSION_MISMATCH", "record is at version 3");
  // Carries no dberr::Error, so a case built on it can match only through what is attached to it.
  platform::Error other = errors::New("disk full");
  struct Case {
    const char* name;
    platform::Error err;
    bool found;
  } cases[] = {
      {"bare", base, true},
      {"wrapped twice", errors::Wrap(errors::Wrap(base, "apply"), "batch"), true},
      {"own text around it", errors::WrapWithMessage(base, "tx 7 failed"), true},
      {"as a mark", errors::Mark(other, base), true},
      {"secondary only", errors::WithSecondary(other, base), false},
      {"plain", other, false},
      {"success", platform::Error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(As(c.err) != nullptr, c.found);
    EXPECT_EQ(Is(c.err, "VERSION_MISMATCH"), c.found);
    // Reasons are compared byte for byte, so another case or a trailing space is a different
    // reason.
    EXPECT_FALSE(Is(c.err, "version_mismatch"));
    EXPECT_FALSE(Is(c.err, "VERSION_MISMATCH "));
  }
  // Depth first: what an error wraps is searched before a mark attached to it, and inner
  // marks before outer ones.
  platform::Error gone = New(Kind::NotFound, "RECORD_NOT_FOUND", "gone");
  platform::Error marked = errors::Mark(errors::Wrap(base, "ctx"), gone);
  EXPECT_EQ(As(marked)->reason, "VERSION_MISMATCH");
  EXPECT_EQ(As(errors::Mark(gone, base))->reason, "RECORD_NOT_FOUND");
  // The search collects marked nodes from the outside in and then visits them in reverse, so the
  // inner mark gone is reached before the outer mark base.
  platform::Error inner = errors::Mark(other, gone);
  platform::Error outer = errors::Mark(errors::Wrap(inner, "ctx"), base);
  EXPECT_EQ(As(outer)->reason, "RECORD_NOT_FOUND");
}

TEST(Dberr, AtWrite) {
  // New has no parameter for retry_after, so the Error is filled in by hand and passed through
  // ToError.
  platform::Error base = ToError(Error(Kind::ResourceExhausted, "RATE_LIMITED", "too many requests",
                                       std::chrono::milliseconds(250)));
  platform::Error at0 = AtWrite(base, 0);
  auto e0 = As(at0);
  ASSERT_NE(e0, nullptr);
  // The message keeps the 0-based index, while write is index + 1 because 0 there means no
  // position.
  EXPECT_EQ(e0->write, 1);
  EXPECT_EQ(e0->msg, "write 0: too many requests");
  EXPECT_EQ(at0.Message(), "write 0: too many requests");
  EXPECT_EQ(e0->kind, Kind::ResourceExhausted);
  EXPECT_EQ(e0->reason, "RATE_LIMITED");
  EXPECT_EQ(e0->retry_after, std::chrono::milliseconds(250));
  // The original is untouched.
  EXPECT_EQ(As(base)->write, 0);
  EXPECT_EQ(base.Message(), "too many requests");

  // As returns a shared_ptr, so the Error outlives the temporary that AtWrite returned.
  auto e4 = As(AtWrite(base, 4));
  EXPECT_EQ(e4->write, 5);
  EXPECT_EQ(e4->msg, "write 4: too many requests");

  // Context around the Error is dropped.
  platform::Error wrapped = AtWrite(errors::Wrap(base, "engine"), 2);
  EXPECT_EQ(wrapped.Message(), "write 2: too many requests");

  // No Error in the chain: the same error comes back.
  platform::Error plain = errors::Wrap(errors::New("io"), "ctx");
  EXPECT_EQ(AtWrite(plain, 3), plain);
  // A success value has no node to search, so it comes back as success.
  EXPECT_OK(AtWrite(platform::Error(), 3));

  // Messages are bytes, NUL included.
  std::string with_nul("a\0b", 3);
  // Both lengths are explicit because a plain literal would end at the NUL: the prefix has 9 bytes
  // and the message 3, which makes 12.
  EXPECT_EQ(As(AtWrite(ToError(Error(Kind::InvalidArgument, "X", with_nul)), 0))->msg,
            std::string("write 0: a\0b", 12));
}

}  // namespace
}  // namespace korvane::dberr
