#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/request.h"
#include "router/request_matcher/header.h"

namespace mavlen::router::request_matcher {
namespace {

using Type = RouteHeaderKind::Type;

struct Fixture {
  HeaderConditions table;
  std::vector<HeaderCondition> conditions;
  std::vector<std::shared_ptr<const re2::RE2>> regexes;

  void add(const HeaderCondition& condition) {
    if (table.intern(condition) < conditions.size()) return;  // drawn before
    conditions.push_back(condition);
    re2::RE2::Options options;
    options.set_log_errors(false);
    regexes.push_back(std::make_shared<const re2::RE2>(condition.condition.operand, options));
  }

  // Every condition's answer through the table, in a random order, against condition_holds on
  // the request's values of its name.
  void check(const http::Request& request, std::mt19937& random, const std::string& what) {
    table.begin_request();
    std::vector<std::size_t> order(conditions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i : order) {
      const HeaderCondition& condition = conditions[i];
      const auto values = request.header_values(condition.header_name);
      const bool expected = condition_holds(condition, regexes[i].get(), values);
      ASSERT_EQ(table.holds(static_cast<std::uint32_t>(i), request), expected)
          << what << ": condition " << i << " on " << condition.header_name << " operand "
          << condition.condition.operand << " type " << static_cast<int>(condition.condition.type)
          << " over " << values.size() << " values";
    }
  }
};

// However many fields of one name a request carries and however long (answered together by a set
// once there are many or they are long), each condition answers as it does when reading the values
// one by one: every condition
// word, operands with expression syntax, bytes outside ASCII and ill-formed UTF-8, expressions that
// do not compile, and conditions added after the table has answered requests.
TEST(HeaderConditions, ManyFieldsOfOneNameAnswerAsTheValuesOneByOne) {
  const std::vector<std::string> pieces = {"a", "b",        "v1",   "-", ".",  "^", "$",
                                           "(", "\xC3\xA9", "\xC3", "7", "ab", "x*"};
  const std::vector<std::string> expressions = {
      "^a",     "b$", "v[0-9]*-", "(a|b)+$", "\\d", "a)|(", "^$", "\xC3\xA9|\xA9",
      "(?i)AB", "x*", "\\bb",     "[^a]+$",  "",    "\\C"};
  const Type types[] = {Type::IsDefined,    Type::IsNotDefined, Type::IsEquals,
                        Type::IsNotEqualTo, Type::Contains,     Type::DoesNotContain,
                        Type::StartsWith,   Type::EndsWith,     Type::MatchRegex};
  std::mt19937 random(5);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto text = [&](int most) {
    std::string out;
    for (int k = static_cast<int>(random() % static_cast<unsigned>(most)); k > 0; --k) {
      out += pick(pieces);
    }
    return out;
  };
  Fixture fixture;
  auto add_conditions = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const Type type = types[random() % std::size(types)];
      const std::string name = random() % 4 == 0 ? "x-other" : "x-many";
      const std::string operand = type == Type::MatchRegex ? pick(expressions) : text(3);
      fixture.add(HeaderCondition{name, ValueCondition{type, operand}});
    }
  };
  add_conditions(60);
  for (int round = 0; round < 300; ++round) {
    if (round == 150) add_conditions(20);  // the sets are built again with the new conditions
    std::vector<http::Header> headers = {{"Host", "example.com"}};
    // Few short fields (answered one by one), many short fields, or two long ones (a set).
    const int shape = round % 3;
    const int many = shape == 0 ? 3 : shape == 1 ? 16 + static_cast<int>(random() % 40) : 2;
    for (int i = 0; i < many; ++i) {
      headers.push_back({i % 2 == 0 ? "X-Many" : "x-many", text(shape == 2 ? 3000 : 4)});
    }
    if (round % 2 == 0) headers.push_back({"X-Other", text(3)});
    const auto request = http::Request::from_parts("/", "example.com", "https", "GET", headers);
    fixture.check(request, random, "round " + std::to_string(round));
  }
}

// Answered together, the conditions still read every field until each has its answer: here every
// other condition is settled by the first fields, and the only field that settles the last one
// comes last.
TEST(HeaderConditions, TheLastOfManyFieldsCounts) {
  Fixture fixture;
  const std::string first = "first";
  for (std::size_t at = 0; at < first.size(); ++at) {
    for (std::size_t length = 1; at + length <= first.size(); ++length) {
      fixture.add({"x-many", {Type::Contains, first.substr(at, length)}});  // 15 conditions
    }
  }
  fixture.add({"x-many", {Type::StartsWith, "fi"}});
  fixture.add({"x-many", {Type::IsNotEqualTo, "last"}});
  std::vector<http::Header> headers(40, http::Header{"X-Many", first});
  headers.push_back({"X-Many", "last"});
  const auto request = http::Request::from_parts("/", "example.com", "https", "GET", headers);
  std::mt19937 random(1);
  fixture.check(request, random, "last field");
  fixture.table.begin_request();
  EXPECT_FALSE(fixture.table.holds(16, request));  // the last field equals it
}

}  // namespace
}  // namespace mavlen::router::request_matcher
