/*
 * Runs CheckPort over a table of port strings and compares the complete error text, so a change of
 * wording in CheckPort has to be made here too.
 */
#include "agent/host_port.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(CheckPort, NumbersFrom0To65535AndServiceNames) {
  // The value 18446744073709551697 is 2^64 + 81, which would wrap to the valid port 81 in unsigned
  // 64-bit arithmetic, so the range check must hold for numbers of any length. A string that
  // starts with a digit must be digits throughout: 80a is not taken as a service name.
  struct Case {
    const char* port;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"0", nullptr},
      {"80", nullptr},
      {"65535", nullptr},
      {"010301", nullptr},  // leading zeros: 10301
      {"http", nullptr},
      {"x-my_svc2", nullptr},
      {"65536", "invalid port 65536: a port number is at most 65535"},
      {"99999", "invalid port 99999: a port number is at most 65535"},
      {"18446744073709551697", "invalid port 18446744073709551697: a port number is at most 65535"},
      {"", "invalid port: empty"},
      {"-1", "invalid port -1: a port is a number from 0 to 65535 or a service name"},
      {"+80", "invalid port +80: a port is a number from 0 to 65535 or a service name"},
      {" 80", "invalid port  80: a port is a number from 0 to 65535 or a service name"},
      {"0x50", "invalid port 0x50: a port is a number from 0 to 65535 or a service name"},
      {"80a", "invalid port 80a: a port is a number from 0 to 65535 or a service name"},
      {"_svc", "invalid port _svc: a port is a number from 0 to 65535 or a service name"},
  };
  for (const auto& c : cases) {
    Status st = CheckPort(c.port);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.port << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.port;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace agent
