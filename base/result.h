#pragma once

// Failures as values, for the engine, the agent, the tools and the benchmarks.
//
// A function that can fail returns Result<T> (or Status for no value). The error carries one line
// of text. Each layer that passes an error upwards puts a short description of its own step in
// front of the cause, so the text reads like a path to the fault:
//
//   Result<std::string> ReadToken(const std::string& path) {
//     auto data = ReadFile(path);
//     if (!data) return data.error().Wrap("read token");   // "read token: open /x: No such file"
//     return Trim(*data);
//   }
//
// The component that decides what happens next logs the error; the one that fails does not.
// No exception is thrown by these types except through value() on an error (a programming
// fault, as with std::optional).

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // `code` classifies the failure for callers that react to its kind (for example the HTTP
  // status of a refused API call); 0 means unclassified.
  Error(std::string text, int code) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  int code() const { return code_; }

  // Returns a new error reading "<step>: <this text>", with the same code.
  Error Wrap(std::string_view step) const {
    std::string out(step);
    out += ": ";
    out += text_;
    return Error(std::move(out), code_);
  }

 private:
  std::string text_;
  int code_ = 0;
};

// Either a value or an Error. Implicitly constructible from both, so `return value;` and
// `return Error("...");` work in a function returning Result<T>.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return Get(); }
  const T& value() const& { return const_cast<Result*>(this)->Get(); }
  T&& value() && { return std::move(Get()); }
  T& operator*() & { return Get(); }
  const T& operator*() const& { return const_cast<Result*>(this)->Get(); }
  T* operator->() { return &Get(); }
  const T* operator->() const { return &const_cast<Result*>(this)->Get(); }

  // Precondition: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  T& Get() {
    if (!ok()) throw std::logic_error("Result::value() on an error: " + error().text());
    return std::get<0>(v_);
  }

  std::variant<T, Error> v_;
};

// Success or an Error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Precondition: !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// For test assertions and diagnostics: writes the error's text.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.text();
}

}  // namespace base
