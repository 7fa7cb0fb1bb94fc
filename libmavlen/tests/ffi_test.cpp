/*
 * Checks that the rule API version reads 2.0.0 and is freed by the caller.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mavlen/mavlen.h"

TEST(EngineInterface, RuleApiVersionIsCallerOwnedText) {
  char* version = mavlen_api_get_rule_api_version();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version), "2.0.0");
  std::free(version);
}
