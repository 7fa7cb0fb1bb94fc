#include "agent/logger/project_mask.h"

#include <gtest/gtest.h>

namespace agent::logger {
namespace {

TEST(MaskProjectKey, IsAStablePrefixOfTheKeysDigestAndNeverTheKey) {
  const std::string masked = MaskProjectKey("demo-project");
  EXPECT_EQ(masked, "project-c333b966");  // printf demo-project | sha256sum
  EXPECT_EQ(masked, MaskProjectKey("demo-project"));
  EXPECT_NE(masked, MaskProjectKey("demo-projecu"));
  EXPECT_EQ(masked.find("demo"), std::string::npos);
  EXPECT_EQ(MaskProjectKey(""), "project-e3b0c442");  // digest of the empty text
}

}  // namespace
}  // namespace agent::logger
