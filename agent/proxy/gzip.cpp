/*
 * Unpacks and packs gzip bodies as they stream, with two one-shot helpers for data held in memory.
 * OpenGzip reads enough of a body to recognise a gzip header and wraps it in a reader that uses up
 * those bytes first: GzipDecompressor for gzip, ReplayReader for the rest. GzippedReader goes the
 * other way: when its buffer is used up, Read pulls plain bytes from the wrapped body, deflates
 * them into the buffer and hands out from there. The readers own the body they wrap and pass Close
 * on to it.
 */
#include "agent/proxy/gzip.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace agent::proxy {

namespace asio = boost::asio;

namespace {

// Size of the decompressor's input buffer; one backend read at most.
constexpr std::size_t kInflateInput = 16 * 1024;
// The fixed part of a gzip member header.
constexpr std::size_t kGzipHeaderSize = 10;

std::string ZlibText(const z_stream& z, int code) {
  if (z.msg != nullptr) return z.msg;
  return fmt::format("zlib error {}", code);
}

// Gives `prefix` first, then the rest of `body`: the bytes a failed gzip check read.
class ReplayReader final : public BodyReader {
 public:
  ReplayReader(std::string prefix, bool eof, std::unique_ptr<BodyReader> body)
      : prefix_(std::move(prefix)), eof_(eof), body_(std::move(body)) {}

  asio::awaitable<ReadResult> Read(std::span<char> buffer) override {
    if (pos_ < prefix_.size()) {
      std::size_t k = std::min(buffer.size(), prefix_.size() - pos_);
      std::memcpy(buffer.data(), prefix_.data() + pos_, k);
      pos_ += k;
      // The end is reported with the last prefix byte: if the body ended after five bytes, a
      // buffer of four gets 4 without Eof, then 1 with it.
      co_return ReadResult{k, eof_ && pos_ == prefix_.size(), std::nullopt};
    }
    if (eof_) co_return ReadResult{0, true, std::nullopt};
    co_return co_await body_->Read(buffer);
  }
  Status Close() override { return body_->Close(); }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  bool eof_;
  std::unique_ptr<BodyReader> body_;
};

// Inflates gzip members from `body`. Starts with the bytes read for the header check.
class GzipDecompressor final : public BodyReader {
 public:
  GzipDecompressor(std::string start, bool eof, std::unique_ptr<BodyReader> body)
      : input_(std::make_unique_for_overwrite<char[]>(kInflateInput)),
        inputSize_(start.size()),
        sourceEof_(eof),
        body_(std::move(body)) {
    // Needs start to fit in kInflateInput bytes, which is the most OpenGzip reads.
    std::memcpy(input_.get(), start.data(), start.size());
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) broken_ = "gzip: cannot start decompressor";
  }
  ~GzipDecompressor() override { inflateEnd(&z_); }

  asio::awaitable<ReadResult> Read(std::span<char> buffer) override {
    if (broken_) co_return ReadResult{0, false, Error(*broken_)};
    while (true) {
      if (inputPos_ == inputSize_ && !sourceEof_) {
        ReadResult r = co_await body_->Read(std::span<char>(input_.get(), kInflateInput));
        if (r.Failure) {
          // Not kept in broken_: the next Read asks the body again.
          inputSize_ = inputPos_ = 0;
          co_return r;
        }
        inputSize_ = r.Count;
        inputPos_ = 0;
        sourceEof_ = r.Eof;
      }
      if (memberDone_) {
        // Another member follows, or the body ends here.
        if (inputPos_ == inputSize_) {
          if (sourceEof_) co_return ReadResult{0, true, std::nullopt};
          continue;
        }
        // Bytes after a member must begin another one, header included; other data makes inflate
        // fail below.
        inflateReset(&z_);
        memberDone_ = false;
      }
      // The input ran out inside a member, so the data is cut short; an end after a whole member
      // was handled above.
      if (inputPos_ == inputSize_ && sourceEof_) {
        co_return Fail("gzip: unexpected EOF");
      }
      z_.next_in = reinterpret_cast<Bytef*>(input_.get() + inputPos_);
      z_.avail_in = static_cast<uInt>(inputSize_ - inputPos_);
      z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z_.avail_out = static_cast<uInt>(buffer.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      // With 100 bytes of input and 30 not taken, inputPos_ becomes 70. Z_BUF_ERROR is let through
      // below, as it just means that inflate needs more input.
      inputPos_ = inputSize_ - z_.avail_in;
      std::size_t produced = buffer.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        memberDone_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        co_return Fail(fmt::format("gzip: {}", ZlibText(z_, rc)));
      }
      // A member's last bytes go out without Eof: the next Read finds memberDone_ set and looks
      // for another member or the end.
      if (produced > 0) co_return ReadResult{produced, false, std::nullopt};
    }
  }

  Status Close() override { return body_->Close(); }

 private:
  ReadResult Fail(std::string text) {
    // Kept so that later Reads repeat the error instead of resuming a broken stream.
    broken_ = text;
    return ReadResult{0, false, Error(std::move(text))};
  }

  z_stream z_{};
  std::unique_ptr<char[]> input_;  // kInflateInput bytes, of which inputSize_ hold data
  std::size_t inputSize_ = 0;
  std::size_t inputPos_ = 0;
  bool sourceEof_;
  bool memberDone_ = false;
  std::optional<std::string> broken_;
  std::unique_ptr<BodyReader> body_;
};

}  // namespace

asio::awaitable<OpenedBody> OpenGzip(std::unique_ptr<BodyReader> body) {
  std::string start(kInflateInput, '\0');
  std::size_t have = 0;
  bool eof = false;
  // One read may give fewer than ten bytes, so this goes on until the fixed header is there or the
  // body ends; a shorter body counts as not gzip.
  while (have < kGzipHeaderSize && !eof) {
    ReadResult r = co_await body->Read(std::span<char>(start.data() + have, start.size() - have));
    if (r.Failure) {
      // The failure shows again on the next read of the body itself.
      start.resize(have);
      co_return OpenedBody{std::make_unique<ReplayReader>(std::move(start), false, std::move(body)),
                           false};
    }
    have += r.Count;
    eof = r.Eof;
  }
  start.resize(have);
  const auto* b = reinterpret_cast<const unsigned char*>(start.data());
  // Gzip's two identification bytes, then the method, 8 for deflate.
  bool gzip = have >= kGzipHeaderSize && b[0] == 0x1f && b[1] == 0x8b && b[2] == 8;
  if (!gzip) {
    co_return OpenedBody{std::make_unique<ReplayReader>(std::move(start), eof, std::move(body)),
                         false};
  }
  co_return OpenedBody{std::make_unique<GzipDecompressor>(std::move(start), eof, std::move(body)),
                       true};
}

GzippedReader::GzippedReader(std::unique_ptr<BodyReader> body, logger::Logger logger)
    : body_(std::move(body)), logger_(std::move(logger)) {
  if (deflateInit2(&gzipWriter_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) == Z_OK) {
    open_ = true;
    header_.os = 255;  // unknown
    header_.time = 0;
    // zlib keeps the pointer until it has written the header, so header_ has to outlive this call
    // and the object must stay in place.
    deflateSetHeader(&gzipWriter_, &header_);
  }
}

GzippedReader::~GzippedReader() {
  if (open_) deflateEnd(&gzipWriter_);
}

// Appends the compressed form of `in` to buffer_. On success all of `in` has been consumed, which
// lets Read reuse that memory for its output.
Status GzippedReader::Deflate(std::span<const char> in, int flush) {
  if (!open_) {
    if (closed_) return Status::Ok();
    return Error("gzip: compressor not available");
  }
  gzipWriter_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  gzipWriter_.avail_in = static_cast<uInt>(in.size());
  if (bufferPos_ == buffer_.size()) {
    buffer_.clear();
    bufferPos_ = 0;
  }
  while (true) {
    std::size_t old = buffer_.size();
    std::size_t room =
        std::max<std::size_t>(deflateBound(&gzipWriter_, gzipWriter_.avail_in) + 64, 4096);
    buffer_.resize(old + room);
    gzipWriter_.next_out = reinterpret_cast<Bytef*>(buffer_.data() + old);
    gzipWriter_.avail_out = static_cast<uInt>(room);
    int rc = deflate(&gzipWriter_, flush);
    // Cuts off the unused room: with 4096 bytes offered and 4000 left, 96 stay.
    buffer_.resize(old + room - gzipWriter_.avail_out);
    if (rc == Z_STREAM_END) {
      deflateEnd(&gzipWriter_);
      open_ = false;
      closed_ = true;
      return Status::Ok();
    }
    // Z_BUF_ERROR: nothing left to do (a flush with no new input).
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error(fmt::format("gzip: {}", ZlibText(gzipWriter_, rc)));
    }
    // Room left over means that deflate has given out all it had; a full buffer may hide more, so
    // another round follows.
    if (gzipWriter_.avail_out != 0 || rc == Z_BUF_ERROR) return Status::Ok();
  }
}

asio::awaitable<ReadResult> GzippedReader::Read(std::span<char> buffer) {
  if (bufferPos_ == buffer_.size() && !closed_) {
    ReadResult r = co_await body_->Read(buffer);
    if (r.Failure) {
      if (!std::exchange(r.Logged, true)) logger_.Error(r.Failure->text());
      co_return r;
    }
    // A sync flush after each read lets the receiver decode what has arrived so far, at some cost
    // in size. Z_FINISH writes the trailer, and Deflate then sets closed_.
    Status s =
        Deflate(std::span<const char>(buffer.data(), r.Count), r.Eof ? Z_FINISH : Z_SYNC_FLUSH);
    if (!s) {
      logger_.Error(s.error().text());
      co_return ReadResult{0, false, s.error(), true};
    }
  }
  // What does not fit waits in buffer_: 1500 compressed bytes and room for 1000 give 1000 now and
  // 500 on the next Read, which leaves the body alone.
  std::size_t avail = buffer_.size() - bufferPos_;
  if (avail > 0) {
    std::size_t k = std::min(buffer.size(), avail);
    std::memcpy(buffer.data(), buffer_.data() + bufferPos_, k);
    bufferPos_ += k;
    co_return ReadResult{k, false, std::nullopt};
  }
  // Only a finished member ends the stream: a filter that holds everything back for now gives an
  // empty read, which must not end the body early.
  co_return ReadResult{0, closed_, std::nullopt};
}

Status GzippedReader::Close() { return body_->Close(); }

std::string GzipCompress(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the whole output, so a single call with Z_FINISH completes the member.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start decompressor");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (rc == Z_STREAM_END) {
      // Members that follow one another are joined into one text.
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    // Empty or cut data ends here too: without input inflate makes no progress and returns
    // Z_BUF_ERROR. The output gathered so far is dropped.
    if (rc != Z_OK) {
      std::string text = ZlibText(z, rc);
      inflateEnd(&z);
      return Error("gzip: " + text);
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace agent::proxy
