/*
 * Pins the compiled-in MAVLEN_AGENT_VERSION macro to one exact string.
 */
#include <gtest/gtest.h>

#include <string>

TEST(Version, IsTheReleasedVersion) { EXPECT_EQ(std::string(MAVLEN_AGENT_VERSION), "2.2.6"); }
