/*
 * Exercises both outcomes of the result types, partly through a helper that fails on odd numbers:
 * which side is set, what the error carries, and that reading a missing value throws.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace base {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Error("odd number", 22);
  return n / 2;
}

TEST(Result, CarriesAValueOrAnError) {
  Result<int> half = Half(8);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(*half, 4);

  Result<int> odd = Half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "odd number");
  EXPECT_EQ(odd.error().code(), 22);
  EXPECT_THROW((void)odd.value(), std::logic_error);

  // Wrap puts the context in front of the text and keeps the code, so 22 survives.
  const Error wrapped = odd.error().Wrap("halve input");
  EXPECT_EQ(wrapped.text(), "halve input: odd number");
  EXPECT_EQ(wrapped.code(), 22);
  std::ostringstream out;
  out << wrapped;
  EXPECT_EQ(out.str(), "halve input: odd number");
}

TEST(Status, IsOkUnlessGivenAnError) {
  EXPECT_TRUE(Status::Ok());
  Status failed = Error("no");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no");
}

}  // namespace
}  // namespace base
