#pragma once

// Gzip stages of the response body pipeline: a decompressor in front of the body filter and a
// re-compressor behind it.

#include <memory>
#include <string>

#include <zlib.h>

#include "agent/logger/logger.h"
#include "agent/proxy/body_reader.h"

namespace agent::proxy {

// What OpenGzip made of a body.
struct OpenedBody {
  std::unique_ptr<BodyReader> Reader;
  bool Decompressing = false;  // false: Reader gives the body's bytes unchanged
};

// Reads the start of `body` and checks the gzip header (magic bytes and deflate method). When it
// is one, the result decompresses `body` (members one after the other, as gzip readers do);
// otherwise (an empty body, another format, a read failure) the result gives the body's bytes
// unchanged, including the ones already read for the check.
boost::asio::awaitable<OpenedBody> OpenGzip(std::unique_ptr<BodyReader> body);

// `gzippedReader`: compresses what `body` gives into one gzip member at the default level (no
// name, no comment, modification time 0, operating system 255), with a sync flush after every
// chunk so that each chunk it returns can be decoded as soon as it arrives. Failures of `body`
// and of the compressor are logged at error level and passed up.
class GzippedReader final : public BodyReader {
 public:
  GzippedReader(std::unique_ptr<BodyReader> body, logger::Logger logger);
  ~GzippedReader() override;
  GzippedReader(const GzippedReader&) = delete;
  GzippedReader& operator=(const GzippedReader&) = delete;

  boost::asio::awaitable<ReadResult> Read(std::span<char> buffer) override;
  Status Close() override;

 private:
  // Compresses `in` with `flush` into buffer_.
  Status Deflate(std::span<const char> in, int flush);

  z_stream gzipWriter_{};
  gz_header header_{};
  bool open_ = false;    // the compressor is initialised and not yet closed
  bool closed_ = false;  // the trailer has been written
  std::unique_ptr<BodyReader> body_;
  std::string buffer_;  // compressed bytes not yet handed out, from bufferPos_
  std::size_t bufferPos_ = 0;
  logger::Logger logger_;
};

// Helpers for tests and benchmarks: one gzip member of `data` (or decompression of all members).
std::string GzipCompress(std::string_view data);
Result<std::string> GzipDecompress(std::string_view data);

}  // namespace agent::proxy
