#pragma once

// Buffered reading and writing over one stream socket of the module protocol.
//
// A module frame is a handful of small fields followed by a payload. Reading each field with its
// own system call would cost several calls per frame; these wrappers read and write through a
// fixed 4096-byte buffer so that a frame usually costs one read and its answer one write, and
// pipelined frames that arrive together are parsed from one read.
//
// Both classes are for one coroutine at a time (the connection's own task); neither is
// thread-safe. Errors are values: no operation throws.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "agent/result.h"
#include "base/module_frame.h"

namespace agent::server {

inline constexpr std::size_t kBufferSize = 4096;

// Text of a failed read, worded as the module protocol's error values expect: a clean end of
// stream before the first byte of a field is "EOF", an end inside a field "unexpected EOF".
inline Error ReadError(const boost::system::error_code& ec, bool partial) {
  if (ec == boost::asio::error::eof) return Error(partial ? "unexpected EOF" : "EOF");
  return Error(ec.message());
}

template <typename Stream>
class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream) : stream_(stream) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Fills `out` completely. Large reads bypass the buffer once it is drained.
  boost::asio::awaitable<Status> ReadFull(std::span<char> out) {
    std::size_t done = Take(out);
    while (done < out.size()) {
      const std::size_t want = out.size() - done;
      if (failed_) co_return ReadError(failed_, done > 0);
      if (want >= buf_.size()) {
        auto [ec, n] =
            co_await stream_.async_read_some(boost::asio::buffer(out.data() + done, want),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        done += n;
        if (ec) co_return ReadError(ec, done > 0);
        continue;
      }
      auto [ec, n] = co_await stream_.async_read_some(
          boost::asio::buffer(buf_), boost::asio::as_tuple(boost::asio::use_awaitable));
      begin_ = 0;
      end_ = n;
      done += Take(out.subspan(done));
      if (ec && done < out.size()) co_return ReadError(ec, done > 0);
    }
    co_return Status::Ok();
  }

  // Reads one unsigned big-endian integer of sizeof(T) bytes.
  template <typename T>
  boost::asio::awaitable<Result<T>> ReadBigEndian() {
    std::array<unsigned char, sizeof(T)> raw{};
    Status st = co_await ReadFull(std::span<char>(reinterpret_cast<char*>(raw.data()), raw.size()));
    if (!st) co_return st.error();
    T value = 0;
    for (unsigned char b : raw) value = static_cast<T>((value << 8) | b);
    co_return value;
  }

  // Reads exactly `n` bytes into a new string. The string grows as bytes arrive rather than
  // being allocated at `n` up front, so a peer that announces a large payload and then stalls
  // holds no more memory than it has actually sent.
  boost::asio::awaitable<Result<std::string>> ReadString(std::size_t n) {
    constexpr std::size_t kUpFront = 1 << 20;
    std::string out;
    std::size_t step = std::min(n, kUpFront);
    while (out.size() < n) {
      const std::size_t at = out.size();
      out.resize(at + step);
      Status st = co_await ReadFull(std::span<char>(out.data() + at, step));
      if (!st)
        co_return (at == 0 && st.error().text() == "EOF") ? st.error() : Error(PartialText(st));
      step = std::min(n - out.size(), out.size());
    }
    co_return out;
  }

  // Moves the bytes not yet consumed to the front of the buffer and reads once into the room
  // behind them: for a frame that fits the buffer but has not fully arrived, so that it can then
  // be parsed in place. Fails as a read does; bytes that arrived before a failure stay buffered,
  // and the failure is kept: the reads that follow take the buffered bytes and then fail with it
  // without reading the stream again, so each field's error reads as if it had been read alone.
  boost::asio::awaitable<Status> Fill() {
    if (failed_) co_return ReadError(failed_, Buffered() > 0);
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) co_return Status::Ok();
    auto [ec, n] = co_await stream_.async_read_some(
        boost::asio::buffer(buf_.data() + end_, buf_.size() - end_),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    end_ += n;
    if (ec) {
      failed_ = ec;
      co_return ReadError(ec, Buffered() > 0);
    }
    co_return Status::Ok();
  }

  // Bytes received but not yet consumed.
  std::size_t Buffered() const { return end_ - begin_; }

  // The buffered bytes, for parsing a field without suspending when it has fully arrived. Valid
  // until the next read or Consume.
  std::span<const char> Peek() const { return {buf_.data() + begin_, end_ - begin_}; }
  // Drops `n` <= Buffered() bytes from the front of the buffer.
  void Consume(std::size_t n) { begin_ += n; }

 private:
  static std::string PartialText(const Status& st) {
    return st.error().text() == "EOF" ? "unexpected EOF" : st.error().text();
  }

  std::size_t Take(std::span<char> out) {
    const std::size_t n = std::min(out.size(), end_ - begin_);
    if (n > 0) std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    return n;
  }

  Stream& stream_;
  std::array<char, kBufferSize> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  boost::system::error_code failed_;  // the failure of a Fill, returned by every later read
};

template <typename Stream>
class BufferedWriter {
 public:
  explicit BufferedWriter(Stream& stream) : stream_(stream) {}
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Appends `data`. Sends only when the buffer cannot take all of it; then the buffered bytes and
  // `data` leave in one gathered write.
  boost::asio::awaitable<Status> Write(std::span<const char> data) {
    if (data.size() <= buf_.size() - used_) {
      if (!data.empty()) std::memcpy(buf_.data() + used_, data.data(), data.size());
      used_ += data.size();
      co_return Status::Ok();
    }
    std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(buf_.data(), used_),
                                                   boost::asio::buffer(data.data(), data.size())};
    auto [ec, n] = co_await boost::asio::async_write(
        stream_, parts, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    used_ = 0;
    if (ec) co_return Error(ec.message());
    co_return Status::Ok();
  }

  // Appends `data` without suspending when the buffer has room for all of it; false (nothing
  // appended) otherwise.
  bool TryAppend(std::span<const char> data) {
    if (data.size() > buf_.size() - used_) return false;
    if (!data.empty()) std::memcpy(buf_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return true;
  }

  boost::asio::awaitable<Status> WriteBigEndian32(std::uint32_t v) {
    const auto raw = base::frame::EncodeLength(v);
    co_return co_await Write(std::span<const char>(raw.data(), raw.size()));
  }

  // Sends everything buffered; nothing is sent when the buffer is empty.
  boost::asio::awaitable<Status> Flush() {
    if (used_ == 0) co_return Status::Ok();
    auto [ec, n] =
        co_await boost::asio::async_write(stream_, boost::asio::buffer(buf_.data(), used_),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    used_ = 0;
    if (ec) co_return Error(ec.message());
    co_return Status::Ok();
  }

  std::size_t Buffered() const { return used_; }

 private:
  Stream& stream_;
  std::array<char, kBufferSize> buf_;
  std::size_t used_ = 0;
};

}  // namespace agent::server
