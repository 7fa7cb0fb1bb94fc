#pragma once

#include <cstddef>
#include <string>

namespace agent::testing {

// A rules message of `count` redirect rules: "/p<i>" -> "<targetPrefix><i>" with status 301.
inline std::string RedirectRules(std::size_t count, const std::string& targetPrefix = "/t") {
  std::string out = "{\"hydra:member\":[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    const std::string n = std::to_string(i);
    out += "{\"id\":\"r" + n + "\",\"rank\":1,\"source\":{\"path\":\"/p" + n +
           "\"},\"target\":\"" + targetPrefix + n + "\",\"redirect_code\":301}";
  }
  out += "]}";
  return out;
}

// Request JSON for GET http://example.org<path>, as a module sends it.
inline std::string RequestJson(const std::string& path) {
  return "{\"path_and_query\":{\"path_and_query\":\"" + path +
         "\",\"path_and_query_matching\":null,\"skipped_query_params\":null,\"original\":\"" +
         path + "\"},\"path_and_query_v2\":\"" + path +
         "\",\"host\":\"example.org\",\"scheme\":\"http\",\"method\":\"GET\",\"headers\":[]}";
}

// The Location target in action JSON; empty when the action redirects nowhere.
inline std::string TargetOfJson(const std::string& json) {
  const std::string key = "\"header\":\"Location\",\"value\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

}  // namespace agent::testing
