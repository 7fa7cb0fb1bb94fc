/*
 * Derives a short, repeatable label for a project key from the start of its SHA-256 digest.
 */
#include "agent/logger/project_mask.h"

#include <openssl/sha.h>

namespace agent::logger {

std::string MaskProjectKey(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "project-";
  for (int i = 0; i < 4; ++i) {
    // High nibble first: a byte 0x3f appends "3f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace agent::logger
