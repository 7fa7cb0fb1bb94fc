#pragma once

// Wire form of a log batch (`logsZipped` of a FlushRequest): the payload (a JSON array of log
// entries) compressed as one zlib stream (RFC 1950) at the default level, then encoded in standard
// base64 with "=" padding and no line breaks (RFC 4648, section 4).

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "agent/result.h"

namespace agent::datatypes {

// Compresses and encodes `payload`.
Result<std::string> EncodeLogBatch(std::string_view payload);

// Compresses and encodes the concatenation of `parts` without joining them first (the result is
// the same as EncodeLogBatch of the joined text). `cancelled` (may be null) is checked between
// chunks of about 1 MiB of input; once it is true the encoding stops with an error, so a large
// batch gives way promptly. The compressed form is freed before the base64 text is returned.
Result<std::string> EncodeLogBatchParts(std::initializer_list<std::string_view> parts,
                                        const std::atomic<bool>* cancelled);

// Reverses EncodeLogBatch. Fails on bad base64, a damaged zlib stream, or a payload larger than
// `max_size` bytes (the bound keeps a small hostile batch from expanding without limit).
Result<std::string> DecodeLogBatch(std::string_view text, size_t max_size);

// Standard base64 with padding, no line breaks.
std::string Base64Encode(std::string_view data);
// Accepts only the standard alphabet with correct padding.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace agent::datatypes
