#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/testutil/testutil.h"

namespace platform {
namespace {

TEST(Errors, WrapPrintsContextThenCauseAndKeepsIdentity) {
  Error sentinel = errors::New("varnel: corruption");
  Error base = errors::New("bad block");
  Error marked = errors::Mark(base, sentinel);
  EXPECT_EQ(marked.Message(), "bad block");
  Error wrapped = errors::Wrapf(errors::Wrap(marked, "read table"), "open %06d", 7);
  EXPECT_EQ(wrapped.Message(), "open 000007: read table: bad block");
  EXPECT_TRUE(errors::Is(wrapped, sentinel));
  EXPECT_TRUE(errors::Is(wrapped, base));
  EXPECT_FALSE(errors::Is(base, sentinel));
  // Same text is not the same error.
  EXPECT_FALSE(errors::Is(wrapped, errors::New("bad block")));
  EXPECT_EQ(errors::Cause(wrapped), base);
}

TEST(Errors, SuccessStaysSuccess) {
  Error ok;
  EXPECT_OK(ok);
  EXPECT_OK(errors::Wrap(ok, "ctx"));
  EXPECT_OK(errors::Mark(ok, errors::EOF_()));
  EXPECT_EQ(ok.Message(), "");
}

struct Code : ErrorDetail {
  explicit Code(int c) : code(c) {}
  int code;
};

TEST(Errors, DetailsAndSecondariesDoNotChangeText) {
  Error e = errors::WithDetail(errors::New("x"), std::make_shared<Code>(3));
  e = errors::WithSecondary(errors::Wrap(e, "y"), errors::New("later"));
  EXPECT_EQ(e.Message(), "y: x");
  ASSERT_NE(errors::FindDetail<Code>(e), nullptr);
  EXPECT_EQ(errors::FindDetail<Code>(e)->code, 3);
  ASSERT_EQ(errors::Secondaries(e).size(), 1u);
  EXPECT_EQ(errors::FindDetail<errors::ErrnoDetail>(e), nullptr);
}

TEST(Errors, WrapWithMessageKeepsIdentity) {
  Error e = errors::WrapWithMessage(errors::UnexpectedEOF(), "reading header: truncated");
  EXPECT_EQ(e.Message(), "reading header: truncated");
  EXPECT_TRUE(errors::Is(e, errors::UnexpectedEOF()));
}

TEST(Errors, ErrnoCarriesSentinels) {
  Error e = errors::FromErrno(ENOENT, "open", "/x/y");
  EXPECT_EQ(e.Message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(errors::IsNotExist(errors::Wrap(e, "ctx")));
  EXPECT_EQ(errors::Errno(e), ENOENT);
  EXPECT_TRUE(errors::IsExist(errors::FromErrno(EEXIST, "mkdir", "d")));
}

TEST(Errors, AssertionFailureAndPanic) {
  Error e = errors::Wrap(errors::AssertionFailedf("bad %s", "state"), "ctx");
  EXPECT_TRUE(errors::IsAssertionFailure(e));
  EXPECT_EQ(e.Message(), "ctx: bad state");
  EXPECT_FALSE(errors::IsAssertionFailure(errors::New("plain")));
  try {
    Panicf("invariant %d", 4);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "invariant 4");
  }
}

TEST(Errors, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Unexpected(errors::New("no"));
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  EXPECT_EQ(f(false).error().Message(), "no");
}

#if KORVANE_ERROR_CHECK
// Errors kept for the process in a library's statics go at exit without being reported, as the
// program's own do; what lives on the heap or the stack is a failure someone dropped.
TEST(Errors, StaticStorageCoversLoadedLibraries) {
  static const int in_program = 0;
  int on_stack = 0;
  auto on_heap = std::make_unique<int>(0);
  EXPECT_TRUE(IsStaticStorage(&in_program));
  EXPECT_TRUE(IsStaticStorage(stdout));  // the C library's own FILE object
  EXPECT_FALSE(IsStaticStorage(&on_stack));
  EXPECT_FALSE(IsStaticStorage(on_heap.get()));
}

// A failure dropped before anything looked at it aborts the tests with its text; a failure
// that was tested, read, compared, wrapped or handed on through a copy that was read is not.
TEST(ErrorsDeathTest, FailuresDroppedUnreadAreReported) {
  setenv("KORVANE_UNREAD_ERRORS", "abort", 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An Error initialised and never used is refused at compile time; one assigned and never
  // read is found when it goes.
  EXPECT_DEATH(
      {
        Error lost;
        lost = errors::New("lost");
      },
      "error dropped unread: lost");
  EXPECT_DEATH(
      {
        Error e = errors::New("first");
        e = errors::New("second");  // the first was never looked at
        (void)e.ok();
      },
      "error dropped unread: first");
  EXPECT_DEATH({ Result<int> r = Unexpected(errors::New("in a result")); },
               "error dropped unread: in a result");
  EXPECT_DEATH(
      {
        Error w;
        w = errors::Wrap(errors::New("cause"), "context");
      },
      "error dropped unread: context / cause");

  {
    Error tested = errors::New("tested");
    if (tested) SUCCEED();
  }
  {
    Result<int> r = Unexpected(errors::New("result tested"));
    EXPECT_FALSE(r.has_value());
  }
  {
    Error original = errors::New("copied");
    Error copy = original;
    EXPECT_EQ(copy.Message(), "copied");
  }
  {
    Error wrapped = errors::Wrap(errors::New("inner"), "outer");
    EXPECT_TRUE(errors::Is(wrapped, wrapped));
  }
}
#endif

}  // namespace
}  // namespace platform
