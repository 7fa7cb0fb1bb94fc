// Request operations of the C interface.

#include "http/ffi.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "callback_log.h"
#include "ffi_helpers.h"
#include "json/json_writer.h"

using mavlen::ffi::guard;
using mavlen::ffi::text_in;

namespace {
// Header views kept per thread between requests made from parts; a list longer than this is not.
constexpr std::size_t kKeptFields = 256;
}  // namespace

namespace {

// Builds `out` from the parts as mavlen_request_create does, over the storage `out` holds.
void assign_parts(mavlen::http::Request& out, const char* url, const char* host, const char* scheme,
                  const char* method, const MAVLEN_HeaderMap* headers) {
  // Views of the caller's fields, checked first as always; the request copies each text once.
  thread_local std::vector<mavlen::ffi::HeaderField> fields;
  fields.clear();
  mavlen::ffi::for_each_header_in(
      headers, [&](const mavlen::ffi::HeaderField& field) { fields.push_back(field); });
  out.assign_parts(text_in(url), text_in(host), text_in(scheme), text_in(method));
  std::vector<mavlen::http::Header>& built = out.headers;
  built.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    built[i].name.assign(fields[i].name);
    built[i].value.assign(fields[i].value);
  }
  if (fields.capacity() > kKeptFields) std::vector<mavlen::ffi::HeaderField>().swap(fields);
}

}  // namespace

extern "C" MAVLEN_Request* mavlen_request_create(const char* url, const char* host,
                                                 const char* scheme, const char* method,
                                                 const MAVLEN_HeaderMap* headers) {
  return guard<MAVLEN_Request*>(nullptr, [&] {
    auto* request = new MAVLEN_Request{};
    assign_parts(request->request, url, host, scheme, method, headers);
    return request;
  });
}

extern "C" void mavlen_request_create_into(MAVLEN_Request* request, const char* url,
                                           const char* host, const char* scheme, const char* method,
                                           const MAVLEN_HeaderMap* headers) {
  if (request == nullptr) return;
  mavlen::ffi::guard_void([&] {
    try {
      assign_parts(request->request, url, host, scheme, method, headers);
    } catch (...) {
      // Half rebuilt, the request would mix these parts with the last call's: leave it empty.
      request->request = mavlen::http::Request{};
      throw;
    }
  });
}

extern "C" MAVLEN_Request* mavlen_request_create_from_url(const char* url) {
  return guard<MAVLEN_Request*>(nullptr, [&]() -> MAVLEN_Request* {
    auto text = text_in(url);
    if (!text) return nullptr;
    auto request = mavlen::http::Request::from_url(*text);
    if (!request) {
      mavlen::log_error(
          fmt::format("cannot create request for url {}: {}", *text, request.error().text()));
      return nullptr;
    }
    return new MAVLEN_Request{std::move(request).value()};
  });
}

extern "C" MAVLEN_Request* mavlen_request_json_deserialize(const char* json) {
  return guard<MAVLEN_Request*>(nullptr, [&]() -> MAVLEN_Request* {
    auto text = text_in(json);
    if (!text) return nullptr;
    auto request = mavlen::http::parse_request(*text);
    if (!request) {
      mavlen::log_error(fmt::format("cannot deserialize request {} for string {}",
                                    request.error().text(), *text));
      return nullptr;
    }
    return new MAVLEN_Request{std::move(request).value()};
  });
}

extern "C" bool mavlen_request_json_deserialize_into(MAVLEN_Request* request, const char* json) {
  if (request == nullptr) return false;
  return guard<bool>(false, [&] {
    auto text = text_in(json);
    if (!text) {
      // Invalid UTF-8 (logged by text_in) is a text that does not parse; null text is no text.
      if (json != nullptr) request->request = mavlen::http::Request{};
      return false;
    }
    base::Status read = mavlen::http::parse_request_into(*text, request->request);
    if (!read) {
      mavlen::log_error(
          fmt::format("cannot deserialize request {} for string {}", read.error().text(), *text));
      return false;
    }
    return true;
  });
}

extern "C" char* mavlen_request_json_serialize(const MAVLEN_Request* request) {
  if (request == nullptr) return nullptr;
  return guard<char*>(nullptr, [&]() -> char* {
    mavlen::json::JsonWriter out;
    write_json(out, request->request);
    return mavlen::ffi::text_out(out.text());
  });
}

extern "C" void mavlen_request_drop(MAVLEN_Request* request) { delete request; }
