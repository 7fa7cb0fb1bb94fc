#pragma once

// A synthetic but realistic rule set for router benchmarks: mostly static redirects (some with
// queries and marketing parameters), a share of marker rules (1 to 3 markers, some with
// transformers), literal hosts and host patterns, method lists, header conditions and spread
// ranks. Deterministic for a given seed, so runs compare.
//
//   bench::RuleSet set = bench::generate_rules({.count = 100000});
//   auto router = Router::create("", set.message, 1000);
//   const bench::Probe& hit = set.static_hits[i];  // a request one static rule matches

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/rule.h"
#include "http/header.h"

namespace mavlen::bench {

struct RuleSetOptions {
  std::size_t count = 10000;
  // Share of rules whose path uses markers.
  double marker_share = 0.1;
  std::uint64_t seed = 42;
};

// A request built to hit one rule (or none): the fields of Request::from_parts.
struct Probe {
  std::string path_and_query;
  std::optional<std::string> host;
  std::optional<std::string> scheme;
  std::optional<std::string> method;
  std::vector<http::Header> headers;
};

struct RuleSet {
  api::RulesMessage message;
  std::vector<Probe> static_hits;  // one per static rule (capped)
  std::vector<Probe> marker_hits;  // one per marker rule (capped)
  std::vector<Probe> misses;       // requests no rule matches
};

namespace detail {

inline const std::vector<std::string>& sections() {
  static const std::vector<std::string> names = {
      "blog",   "products", "category", "news",    "docs",    "help",   "shop",  "store",
      "about",  "careers",  "press",    "events",  "support", "legal",  "media", "catalog",
      "brands", "offers",   "guides",   "reviews", "stories", "team",   "faq",   "partners",
      "fr",     "de",       "en",       "es",      "it",      "archive"};
  return names;
}

inline const std::vector<std::string>& words() {
  static const std::vector<std::string> names = {
      "summer", "winter", "shoes", "shirts", "laptop", "phone",  "garden", "kitchen",
      "travel", "sport",  "music", "books",  "coffee", "camera", "watch",  "bikes"};
  return names;
}

// A marker kind: its name, expression and a value that matches it.
struct MarkerKind {
  const char* name;
  const char* regex;
  const char* sample;
};

inline const std::vector<MarkerKind>& marker_kinds() {
  static const std::vector<MarkerKind> kinds = {
      {"id", "[0-9]+", "48213"},    {"slug", "[a-z0-9-]+", "red-running-shoes"},
      {"lang", "(en|fr|de)", "fr"}, {"year", "[0-9]{4}", "2023"},
      {"page", "[0-9]{1,3}", "7"},
  };
  return kinds;
}

}  // namespace detail

inline RuleSet generate_rules(const RuleSetOptions& options) {
  constexpr std::size_t kProbeCap = 4096;
  std::mt19937_64 random(options.seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto& sections = detail::sections();
  const auto& words = detail::words();
  const auto& kinds = detail::marker_kinds();

  RuleSet set;
  set.message.rules.reserve(options.count);
  for (std::size_t i = 0; i < options.count; ++i) {
    api::Rule rule;
    rule.id = "rule-" + std::to_string(i);
    rule.rank = static_cast<std::uint16_t>(pick(1000));
    rule.redirect_code = 301;
    Probe probe;

    // Host: most rules have none; some a literal host; a few a host pattern.
    std::vector<api::Marker> markers;
    if (chance(0.2)) {
      rule.source.host = "www.example" + std::to_string(pick(10)) + ".com";
      probe.host = rule.source.host;
    } else if (chance(0.05)) {
      rule.source.host = "@sub.shop" + std::to_string(pick(5)) + ".com";
      markers.push_back({"sub", "[a-z]+", std::nullopt});
      probe.host = "eu" + rule.source.host->substr(4);
    } else if (chance(0.5)) {
      probe.host = "www.unrelated.org";
    }
    if (chance(0.1)) {
      rule.source.scheme = "https";
      probe.scheme = "https";
    } else {
      probe.scheme = chance(0.5) ? "https" : "http";
    }

    const std::string& section = sections[pick(sections.size())];
    const std::string& word = words[pick(words.size())];
    const bool dynamic = chance(options.marker_share);
    if (dynamic) {
      // /section/wordN/@m1[/@m2[-@m3]]: distinct prefixes shared by families of rules.
      const std::size_t n_markers = 1 + pick(3);
      std::string path = "/" + section + "/" + word + std::to_string(i % 97);
      std::string request_path = path;
      for (std::size_t m = 0; m < n_markers; ++m) {
        const detail::MarkerKind& kind = kinds[(i + m) % kinds.size()];
        const std::string name = std::string(kind.name) + std::to_string(m);
        path += (m == 2 ? "-@" : "/@") + name;
        request_path += (m == 2 ? "-" : "/") + std::string(kind.sample);
        api::Marker marker{name, kind.regex, std::nullopt};
        if (chance(0.3)) {
          marker.transformers = std::vector<api::Transformer>{
              {"lowercase", std::nullopt},
              {"slice", std::map<std::string, std::string>{{"from", "0"}, {"to", "20"}}}};
        }
        markers.push_back(std::move(marker));
      }
      path += "/" + std::to_string(i);
      request_path += "/" + std::to_string(i);
      rule.source.path = path;
      rule.target = "/new" + path;
      probe.path_and_query = request_path;
    } else {
      rule.source.path = "/" + section + "/" + word + "-" + std::to_string(i) + ".html";
      rule.target = "/moved/" + std::to_string(i);
      probe.path_and_query = rule.source.path;
      if (chance(0.2)) {
        rule.source.query = "page=" + std::to_string(pick(20)) + "&sort=asc";
        probe.path_and_query +=
            "?sort=asc&" + rule.source.query->substr(0, rule.source.query->find('&'));
        if (chance(0.5)) {
          probe.path_and_query += "&utm_source=newsletter";
        }
      }
    }
    if (!markers.empty()) {
      rule.markers = std::move(markers);
    }

    if (chance(0.1)) {
      rule.source.methods = std::vector<std::string>{"GET", "HEAD"};
      probe.method = "GET";
    } else if (chance(0.05)) {
      rule.source.methods = std::vector<std::string>{"POST", "PUT"};
      probe.method = "POST";
    } else {
      probe.method = "GET";
    }
    if (chance(0.03)) {
      rule.source.headers = std::vector<api::Header>{{"Accept-Language", "starts_with", "fr"},
                                                     {"X-Feature", "is_defined", std::nullopt}};
      probe.headers = {{"accept-language", "fr-FR"}, {"X-Feature", "1"}};
    } else {
      probe.headers = {{"User-Agent", "bench"}, {"Accept", "text/html"}};
    }
    if (chance(0.1)) {
      rule.source.response_status_codes = std::vector<std::uint16_t>{404};
    }

    auto& hits = dynamic ? set.marker_hits : set.static_hits;
    if (hits.size() < kProbeCap) {
      hits.push_back(probe);
    }
    if (set.misses.size() < kProbeCap) {
      Probe miss = probe;
      miss.path_and_query = "/" + section + "/" + word + "/missing-" + std::to_string(i);
      set.misses.push_back(std::move(miss));
    }
    set.message.rules.push_back(std::move(rule));
  }
  return set;
}

}  // namespace mavlen::bench
