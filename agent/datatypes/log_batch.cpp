/*
 * Packs log text as a zlib stream in Base64 and unpacks it again. Encoding feeds all parts through
 * one deflate stream, so the result unpacks to their concatenation, and then encodes the
 * compressed bytes. Decoding runs the steps in reverse and stops with an error once the output
 * would pass the caller's limit. Both directions release the zlib state on every path after a
 * successful init.
 */
#include "agent/datatypes/log_batch.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace agent::datatypes {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet; gives -1 for anything else, including '=', which the caller must handle
// first.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error ZlibError(std::string_view step, int code, const z_stream& zs) {
  std::string text(step);
  text += ": ";
  // zlib does not set a message for every failure, so the generic text for the code stands in.
  text += zs.msg ? zs.msg : zError(code);
  return Error(std::move(text));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts through uint8_t keep bytes above 127 from being sign-extended into the
    // neighbouring bits.
    uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint8_t(data[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One or two bytes may be left over. "M" (77) gives the indexes 19 and 16, so the output is
  // "TQ=="; two bytes give three characters and one '='.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group. A '=' anywhere else reaches DecodeChar and
    // is reported as illegal, as at offset 1 of "T===".
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (int j = 0; j < 4; ++j) {
      int v = 0;
      if (j >= 4 - pad) {
        v = 0;
      } else {
        v = DecodeChar(text[i + j]);
        if (v < 0) return Error("base64: illegal character at offset " + std::to_string(i + j));
      }
      n = (n << 6) | uint32_t(v);
    }
    // With "TQ==" the top eight bits of n are 77 again, and the two padded bytes are dropped.
    out.push_back(char((n >> 16) & 0xff));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

Result<std::string> EncodeLogBatch(std::string_view payload) {
  return EncodeLogBatchParts({payload}, nullptr);
}

Result<std::string> EncodeLogBatchParts(std::initializer_list<std::string_view> parts,
                                        const std::atomic<bool>* cancelled) {
  // Input goes in pieces of at most 1 MiB, which fit zlib's uInt length and set how often
  // cancellation is checked.
  constexpr size_t kChunk = size_t{1} << 20;
  z_stream zs{};
  int rc = deflateInit(&zs, Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return ZlibError("zlib init", rc, zs);
  std::string compressed;
  char out[64 * 1024];
  // Feeds `in` with `flush`, appending whatever deflate produces.
  auto pump = [&](std::string_view in, int flush) -> Status {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return ZlibError("zlib compress", rc, zs);
      // A full output buffer may mean more is pending, so the loop goes on. If nothing was, the
      // extra round returns Z_BUF_ERROR with no output, which is harmless; hence only
      // Z_STREAM_ERROR fails. Finishing must repeat until Z_STREAM_END.
      compressed.append(out, sizeof out - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return Status::Ok();
  };
  Status st;
  for (std::string_view part : parts) {
    while (st.ok() && !part.empty()) {
      if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) {
        st = Error("compression cancelled");
        break;
      }
      std::string_view chunk = part.substr(0, kChunk);
      part.remove_prefix(chunk.size());
      st = pump(chunk, Z_NO_FLUSH);
    }
    if (!st.ok()) break;
  }
  // Finishing is a separate step without input, so even an empty payload yields a complete stream.
  if (st.ok()) st = pump({}, Z_FINISH);
  deflateEnd(&zs);
  if (!st.ok()) return st.error();
  std::string text = Base64Encode(compressed);
  return text;
}

Result<std::string> DecodeLogBatch(std::string_view text, size_t max_size) {
  auto raw = Base64Decode(text);
  if (!raw) return raw.error();
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) return ZlibError("zlib init", rc, zs);
  zs.next_in = reinterpret_cast<Bytef*>(raw->data());
  zs.avail_in = static_cast<uInt>(std::min<size_t>(raw->size(), UINT_MAX));
  std::string out;
  char buf[64 * 1024];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Each round offers a fresh output buffer, so Z_BUF_ERROR can only mean that the input ran
      // out before the stream ended; empty text ends here too.
      Error err = rc == Z_BUF_ERROR ? Error("zlib: truncated stream") : ZlibError("zlib", rc, zs);
      inflateEnd(&zs);
      return err;
    }
    size_t got = sizeof buf - zs.avail_out;
    // Checked before appending, so the result never exceeds max_size, however well the data was
    // compressed; exactly max_size is allowed.
    if (out.size() + got > max_size) {
      inflateEnd(&zs);
      return Error("zlib: payload larger than " + std::to_string(max_size) + " bytes");
    }
    out.append(buf, got);
  } while (rc != Z_STREAM_END);
  // Input left after Z_STREAM_END belongs to no stream; exactly one is accepted.
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) return Error("zlib: unexpected data after the stream");
  return out;
}

}  // namespace agent::datatypes
