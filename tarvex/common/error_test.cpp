/*
 * Checks how failures combine, how identity and codes survive wrapping, and how Result and its
 * macros pass failures on. Each test builds its own failures, so none depends on another. Half,
 * Quarter and CheckEven give the macros real functions to return from.
 */
#include "tarvex/common/error.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(ErrorTest, JoinDropsEmptyFlattensAndDeduplicates) {
  Error a = Error::New("a");
  // Flattening yields "a", "", "b", "a". The text-less failure and the second "a", a separate
  // failure with a repeated text, are dropped, which leaves two members.
  Error joined = Error::Join(a, Error::New(""), Error::Join(Error::New("b"), Error::New("a")));
  EXPECT_EQ(joined.message(), "a | b");
  EXPECT_EQ(joined.Members().size(), 2u);
  EXPECT_TRUE(joined.Is(a));
}

TEST(ErrorTest, JoinOfOneIsThatFailureAndOfNoneIsEmpty) {
  Error a = Error::New("a");
  EXPECT_EQ(Error::Join(a, Error()), a);
  EXPECT_FALSE(Error::Join(Error(), Error::New("")));
  EXPECT_FALSE(Error::Join(std::vector<Error>{}));
}

TEST(ErrorTest, WrapReadsPrefixColonCauseAndIsAnswersForTheCause) {
  Error sentinel = Error::New("TLS required");
  Error inner = Error::Join(Error::New("x1"), sentinel);
  Error wrapped = Error::Wrap("outer", Error::Wrap("x", inner));
  EXPECT_EQ(wrapped.message(), "outer: x: x1 | TLS required");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("TLS required")));  // same text, different failure
  // Wrapping keeps the join whole as a cause, so two steps down reach the very same failure.
  EXPECT_EQ(wrapped.Unwrap().Unwrap(), inner);
  EXPECT_FALSE(Error::Wrap("x", Error()));
}

TEST(ErrorTest, ErrorCodesSurviveWrapping) {
  auto refused = std::make_error_code(std::errc::connection_refused);
  // The code sits in the inner failure; the wrapper has none of its own.
  Error e = Error::Wrap("dial 10.0.0.1:443", Error::FromCode(refused));
  EXPECT_TRUE(e.Is(refused));
  EXPECT_EQ(e.code(), refused);
  EXPECT_FALSE(e.Is(std::make_error_code(std::errc::timed_out)));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error::New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  TVX_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

Status CheckEven(int v) {
  TVX_RETURN_IF_ERROR(Half(v));
  return Ok();
}

TEST(ErrorTest, ResultCarriesValueOrFailure) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3, so the macro passes and the second Half fails. For 8 the steps are 4, then 2.
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_FALSE(CheckEven(3).ok());
  Result<std::string> s = std::string("x");
  EXPECT_EQ(s->size(), 1u);
  Result<int> bad = Error();
  EXPECT_FALSE(bad.ok());  // an empty error still reads as a failure
}

}  // namespace
}  // namespace tarvex
