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

// Nine levels of ten aliases each: about 300 bytes that stand for 10^9 values.
std::string AliasBomb() {
  std::string out = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev = "*" + std::string(1, static_cast<char>(c - 1));
    out += std::string(1, c) + ": &" + std::string(1, c) + " [" + prev;
    for (int i = 0; i < 9; ++i) out += ", " + prev;
    out += "]\n";
  }
  return out;
}

TEST(ParseYaml, DocumentsPastTheBoundsOrWithAliasCyclesAreRefused) {
  std::string long_text = "s: &s \"" + std::string(100000, 'x') + "\"\nl: [*s";
  for (int i = 0; i < 50; ++i) long_text += ", *s";
  long_text += "]\n";
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"z: &a [*a]", "line 1: an alias refers to a node that contains it (alias cycle)"},
      {"z: &a {k: *a}", "alias cycle"},
      {"z: &a [1, {k: [2, *a]}]", "alias cycle"},
      {AliasBomb(), "the file holds more than 100000 values (aliases expanded)"},
      {"l: " + std::string(40, '[') + std::string(40, ']'),
       "line 1: lists and mappings nest deeper than 32 levels"},
      {long_text, "the file holds more than 4194304 bytes of text (aliases expanded)"},
  };
  for (const auto& c : cases) {
    auto v = ParseYaml(c.yaml);
    ASSERT_FALSE(v.ok()) << c.yaml.substr(0, 80);
    EXPECT_NE(v.error().text().find(c.want), std::string::npos)
        << c.yaml.substr(0, 80) << ": " << v.error().text();
  }
}

TEST(ParseYaml, BoundsCountTheTreeWithAliasesExpanded) {
  // "l: [a, b, c]" is six values (root mapping, key, list, three items) and four bytes of text;
  // depth counts the root mapping too. An alias counts what it refers to once more.
  struct Case {
    const char* yaml;
    YamlLimits limits;
    bool ok;
  } cases[] = {
      {"l: [a, b, c]", {6, 100, 32}, true},          // at the value bound
      {"l: [a, b, c]", {5, 100, 32}, false},         // one value past it
      {"l: [abc, d]", {100, 5, 32}, true},           // at the text bound
      {"l: [abc, d]", {100, 4, 32}, false},          // one byte past it
      {"l: [[a]]", {100, 100, 3}, true},             // at the depth bound
      {"l: [[[a]]]", {100, 100, 3}, false},          // one level past it
      {"l: &x [a, b]\nm: *x", {9, 100, 32}, true},   // the alias counts its list again
      {"l: &x [a, b]\nm: *x", {8, 100, 32}, false},  // and so passes a bound of 8
  };
  for (const auto& c : cases) {
    auto v = ParseYaml(c.yaml, c.limits);
    EXPECT_EQ(v.ok(), c.ok) << c.yaml << " " << c.limits.max_values << "/"
                            << c.limits.max_text_bytes << "/" << c.limits.max_depth
                            << (v.ok() ? std::string() : ": " + v.error().text());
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
