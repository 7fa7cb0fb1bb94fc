#include "agent/proxy/filter.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "agent/http_text.h"
#include "agent/proxy/gzip.h"

namespace agent::proxy {

namespace asio = boost::asio;

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool HasControlBreak(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

const std::string* FindField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (EqualsNoCase(f.Name, name)) return &f.Value;
  }
  return nullptr;
}

void DeleteField(Fields& fields, std::string_view name) {
  std::erase_if(fields, [&](const libmavlen::Header& f) { return EqualsNoCase(f.Name, name); });
}

namespace {

// CanonicalHeaderKey in place: no new text for a name that is canonical already.
void Canonicalize(char* begin, char* end) {
  for (const char* c = begin; c != end; ++c) {
    if (!IsTokenChar(static_cast<unsigned char>(*c))) return;
  }
  bool upper = true;
  for (char* c = begin; c != end; ++c) {
    if (upper && *c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    if (!upper && *c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    upper = *c == '-';
  }
}
void Canonicalize(std::string& name) { Canonicalize(name.data(), name.data() + name.size()); }

// A text as the engine's lists hold it: cut at its first NUL byte.
void CutAtNul(std::string& text) {
  if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  Canonicalize(out);
  return out;
}

bool IsSafeHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return !HasControlBreak(value);
}

libmavlen::HeaderMap NetHeaderToHeaderMap(const Fields& fields) {
  // AddHeader puts each pair in front: added from the last, the list reads in the order of
  // `fields`. Names go to the engine in canonical form, as header filters name them.
  libmavlen::HeaderMap map;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    map.AddHeader({CanonicalHeaderKey(it->Name), it->Value});
  }
  return map;
}

const MAVLEN_HeaderMap* NetHeaderList(const Fields& fields) {
  thread_local libmavlen::HeaderListStorage storage;
  return storage.Build(
      fields.size(),
      [&](std::size_t i) {
        return std::pair<std::string_view, std::string_view>(fields[i].Name, fields[i].Value);
      },
      [](char* begin, char* end) { Canonicalize(begin, end); });
}

void UnsafeHeaderLog::Report(const libmavlen::Action& action, std::string_view name) {
  // Find the rules whose header filters carry what cannot be sent. Rare, so the action is
  // serialised only here.
  std::vector<std::string> rules;
  if (auto json = action.Serialize()) {
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(*json);
    auto doc = parser.iterate(padded);
    simdjson::ondemand::array filters;
    if (!doc.error() && !doc["header_filters"].get_array().get(filters)) {
      for (auto entry : filters) {
        simdjson::ondemand::object obj;
        if (entry.get_object().get(obj)) continue;
        std::string header, value, rule;
        for (auto field : obj) {
          std::string_view key;
          if (field.unescaped_key().get(key)) break;
          if (key == "filter") {
            simdjson::ondemand::object f;
            if (field.value().get_object().get(f)) continue;
            for (auto inner : f) {
              std::string_view k, v;
              if (inner.unescaped_key().get(k)) break;
              if (inner.value().get_string().get(v)) continue;
              if (k == "header") header = v;
              if (k == "value") value = v;
            }
          } else if (key == "rule_id") {
            std::string_view v;
            if (!field.value().get_string().get(v)) rule = v;
          }
        }
        if (!IsSafeHeader(header, value)) rules.push_back(rule);
      }
    }
  }
  if (rules.empty()) rules.emplace_back();  // e.g. the rule-ids header built from rule ids
  for (const std::string& rule : rules) {
    {
      base::MutexLock lock(mu_);
      if (warned_.size() < kMaxRemembered && !warned_.insert(rule).second) continue;
    }
    logger_.Warnf(
        "[proxy] header '{}' from rule '{}' holds a line break, a NUL byte or a bad name; it is "
        "not sent",
        name, rule);
  }
}

const MAVLEN_HeaderMap* FilterHeaders(libmavlen::Action& action, Fields& fields,
                                      std::uint16_t status, bool addRuleIds,
                                      UnsafeHeaderLog& unsafe, bool wantList) {
  std::string bad;
  if (action.Null()) {
    // Without an action the engine's list would come back as it went in (names canonical, texts
    // cut at a NUL byte): the same pairs are made in place, and the list only when it is wanted.
    const MAVLEN_HeaderMap* list = wantList ? NetHeaderList(fields) : nullptr;
    std::erase_if(fields, [&](libmavlen::Header& f) {
      Canonicalize(f.Name);
      CutAtNul(f.Name);
      CutAtNul(f.Value);
      if (!IsSafeHeader(f.Name, f.Value)) {
        if (bad.empty()) bad = f.Name;
        return true;
      }
      Canonicalize(f.Name);
      return false;
    });
    if (!bad.empty()) unsafe.Report(action, bad);
    return list;
  }
  // The engine's result, in its order (last-first): the log entry reads it as the engine handed
  // it out, the response's fields are the sendable pairs in the reverse order.
  thread_local libmavlen::HeaderListStorage filtered;
  filtered.Clear();
  action.VisitFilteredHeaders(
      NetHeaderList(fields), status, addRuleIds,
      [&](std::string_view name, std::string_view value) { filtered.Add(name, value); });
  // The fields' texts are overwritten in place, keeping their storage.
  fields.reserve(filtered.Size());
  std::size_t kept = 0;
  for (std::size_t i = filtered.Size(); i-- > 0;) {
    const auto [name, value] = filtered.At(i);
    if (!IsSafeHeader(name, value)) {
      bad = name;  // the first such pair in the engine's order is reported, as before
      continue;
    }
    if (kept == fields.size()) fields.emplace_back();
    libmavlen::Header& f = fields[kept++];
    f.Name.assign(name);
    Canonicalize(f.Name);
    f.Value.assign(value);
  }
  fields.resize(kept);
  if (!bad.empty()) unsafe.Report(action, bad);
  return filtered.List();
}

ProxyResponseBody::ProxyResponseBody(libmavlen::Action action,
                                     std::unique_ptr<BodyReader> originalBody,
                                     logger::Logger logger)
    : action_(std::move(action)),
      originalBody_(std::move(originalBody)),
      logger_(std::move(logger)) {}

ProxyResponseBody::~ProxyResponseBody() { (void)Close(); }

std::size_t ProxyResponseBody::Take(std::span<char> buffer, std::size_t max) {
  std::size_t k = std::min({max, buffer.size(), buffer_.size() - bufferPos_});
  std::memcpy(buffer.data(), buffer_.data() + bufferPos_, k);
  bufferPos_ += k;
  if (bufferPos_ == buffer_.size()) {
    buffer_.clear();
    bufferPos_ = 0;
  }
  return k;
}

asio::awaitable<ReadResult> ProxyResponseBody::Read(std::span<char> buffer) {
  if (!action_.Null()) {
    // A filter may give out more than it takes in (an element added to every one of many): what
    // fills the caller's buffer goes out before the backend is read on, so that the output waits
    // in the client's pace, not here.
    if (buffer_.size() - bufferPos_ >= buffer.size()) {
      co_return ReadResult{Take(buffer, buffer.size()), false, std::nullopt};
    }
    ReadResult r = co_await originalBody_->Read(buffer);
    if (r.Failure) {
      if (!std::exchange(r.Logged, true)) logger_.Error(r.Failure->text());
      co_return r;
    }
    if (!action_.HasBodyFilter() && buffer_.empty()) {
      // Nothing to filter: the bytes are already where the caller wants them. At the end of the
      // body the action is released as after a filter's last bytes.
      if (r.Eof) action_.Drop();
      co_return r;
    }
    // What was handed out already goes before more is added (less than one caller's buffer is
    // left of it here): the text holds only what waits.
    if (bufferPos_ > 0) {
      buffer_.erase(0, bufferPos_);
      bufferPos_ = 0;
    }
    if (r.Count > 0) {
      buffer_ += action_.FilterBody(std::string_view(buffer.data(), r.Count));
    }
    if (r.Eof) {
      if (auto rest = action_.FilterBodyEnd()) buffer_ += *rest;
      action_.Drop();
    }
    if (buffer_.empty()) co_return ReadResult{0, r.Eof, std::nullopt};
    std::size_t k = Take(buffer, r.Count);
    co_return ReadResult{k, r.Eof && buffer_.empty(), std::nullopt};
  }
  if (buffer_.empty()) co_return co_await originalBody_->Read(buffer);
  std::size_t k = Take(buffer, buffer.size());
  co_return ReadResult{k, buffer_.empty(), std::nullopt};
}

Status ProxyResponseBody::Close() {
  action_.Drop();
  if (closed_) return Status::Ok();
  closed_ = true;
  return originalBody_->Close();
}

asio::awaitable<std::unique_ptr<BodyReader>> FilterBody(libmavlen::Action action,
                                                        std::uint16_t status, Fields& fields,
                                                        std::unique_ptr<BodyReader> body,
                                                        logger::Logger logger) {
  action.CreateBodyFilter(status);
  DeleteField(fields, "Content-Length");
  // Without an action the filtering stage would only hand the bytes on (it holds nothing and logs
  // nothing): the stage below serves in its place.
  auto filtering = [&](std::unique_ptr<BodyReader> below) -> std::unique_ptr<BodyReader> {
    if (action.Null()) return below;
    return std::make_unique<ProxyResponseBody>(std::move(action), std::move(below), logger);
  };
  const std::string* encoding = FindField(fields, "Content-Encoding");
  if (encoding != nullptr && *encoding == "gzip") {
    OpenedBody opened = co_await OpenGzip(std::move(body));
    if (opened.Decompressing) {
      co_return std::make_unique<GzippedReader>(filtering(std::move(opened.Reader)),
                                                std::move(logger));
    }
    body = std::move(opened.Reader);
  }
  co_return filtering(std::move(body));
}

}  // namespace agent::proxy
