#include "agent/configuration/settings.h"

#include <gtest/gtest.h>

namespace agent::configuration {
namespace {

// Scalars keep their YAML type; the JSON form shows which one was taken.
TEST(ParseYaml, ScalarTypesAsWritten) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"v: 5", "{\"v\":5}"},
      {"v: -7", "{\"v\":-7}"},
      {"v: 0x1F", "{\"v\":31}"},
      {"v: 0o17", "{\"v\":15}"},
      {"v: 18446744073709551615", "{\"v\":18446744073709551615}"},
      {"v: 1.5", "{\"v\":1.5}"},
      {"v: 1e3", "{\"v\":1000}"},
      {"v: true", "{\"v\":true}"},
      {"v: False", "{\"v\":false}"},
      {"v: yes", "{\"v\":\"yes\"}"},
      {"v: ~", "{\"v\":null}"},
      {"v:", "{\"v\":null}"},
      {"v: \"5\"", "{\"v\":\"5\"}"},
      {"v: '1.5'", "{\"v\":\"1.5\"}"},
      {"v: !!str 5", "{\"v\":\"5\"}"},
      {"v: 1.2.3", "{\"v\":\"1.2.3\"}"},
      {"v: |\n  a\n  b\n", "{\"v\":\"a\\nb\\n\"}"},
      {"V: {B: 1, a: 2}", "{\"v\":{\"a\":2,\"b\":1}}"},
      {"a: &x [1]\nb: *x", "{\"a\":[1],\"b\":[1]}"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    auto v = ParseYaml(c.yaml);
    ASSERT_TRUE(v.ok()) << c.yaml << ": " << v.error().text();
    auto json = ToJson(*v);
    ASSERT_TRUE(json.ok()) << c.yaml;
    EXPECT_EQ(*json, c.json) << c.yaml;
  }
}

TEST(ToJson, NonFiniteNumbersCannotBeWritten) {
  for (const char* yaml : {"v: .inf", "v: -.Inf", "v: .nan"}) {
    auto v = ParseYaml(yaml);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(ToJson(*v).ok()) << yaml;
  }
}

TEST(ParseYaml, Errors) {
  for (const char* yaml : {"a: [", "- 1\n- 2", "just text", "{[a]: 1}", "a: b: c"}) {
    EXPECT_FALSE(ParseYaml(yaml).ok()) << yaml;
  }
}

TEST(Merge, FileOverDefaults) {
  Value base = Value::Map({{"a", Value::Int(1)},
                           {"log", Value::Map({{"x", Value::Int(1)}})},
                           {"l", Value::List({Value::Int(1)})}});
  auto over = ParseYaml("a: ~\nlog: {y: 2}\nl: [3, 4]\nn: 5\n");
  ASSERT_TRUE(over.ok());
  Merge(base, *over);
  EXPECT_EQ(*ToJson(base), "{\"a\":1,\"l\":[3,4],\"log\":{\"x\":1,\"y\":2},\"n\":5}");
}

}  // namespace
}  // namespace agent::configuration
