/*
 * Sends one message per log level through a registered callback and checks the prefixed texts and
 * level numbers it received, in order.
 */
#include "callback_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace mavlen {
namespace {

using Records = std::vector<std::pair<std::string, int>>;

void collect(char* text, void* user_data, std::int16_t level) {
  // The pair's string copies the text, so this must come before the free below.
  static_cast<Records*>(user_data)->emplace_back(text, level);
  std::free(text);
}

TEST(CallbackLog, RecordsReachTheCallbackWithLevelPrefix) {
  Records records;
  mavlen_set_log_callback(&collect, &records);
  log(LogLevel::kError, "Unable to deserialize router config: bad");
  log(LogLevel::kWarn, "w");
  log(LogLevel::kInfo, "i");
  log(LogLevel::kDebug, "d");
  log(LogLevel::kTrace, "");
  // Unregistering also matters because records is a local that the callback would otherwise still
  // point to.
  mavlen_set_log_callback(nullptr, nullptr);
  log(LogLevel::kError, "dropped without a callback");

  const Records expected = {{"ERROR - Unable to deserialize router config: bad", 1},
                            {"WARN - w", 2},
                            {"INFO - i", 3},
                            {"DEBUG - d", 4},
                            {"TRACE - ", 5}};
  EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace mavlen
