#pragma once

// Encrypted on-disk copies of a project's router configuration and rules.
//
// Each file holds one text encrypted with AES-256-GCM: a fresh 12-byte random nonce, the
// ciphertext (as long as the text) and the 16-byte tag, in that order, with no associated data;
// a file is therefore 28 bytes longer than its text. A damaged file, or one written with another
// key, fails the tag check and reads as missing.
//
// Usage:
//
//   Persist persist(ProjectDataDir("/var/lib/mavlen", projectKey), key, logger);
//   std::string rules = persist.loadDataFromDisk("rules.dat");   // creates the directory
//   persist.storeDataOnDisk(rules, "rules.dat");
//
// Failures are logged (at error level, component "[client]") and otherwise swallowed: the
// in-memory rules are what matters, the files only speed up a restart.
//
// Thread safety: the object is immutable; calls for different files may run at once. Two writes
// of the same file at once are safe (each replaces the file whole) but the last rename wins.

#include <string>
#include <string_view>

#include "agent/logger/logger.h"
#include "agent/result.h"

namespace agent::router {

// The key used when the `persist_key` setting is not given. Its 32 ASCII bytes are the AES key as
// they stand; files written with it must stay readable.
inline constexpr std::string_view kBuiltinPersistKey = "Qm7vTn2LwXe9RbKd4ZsHy8GcPj3UfAoN";

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// The directory of one project's files: `dataDir` + "/" + a directory name for `projectKey`.
// Project keys come from the network (module frames) and must never steer the path out of
// `dataDir`: a key made only of [A-Za-z0-9._-] that is neither "." nor ".." is used as it is;
// any other key has every byte outside that set (and "%") written as "%XX" (upper-case hex), "."
// and ".." become "%2E" and "%2E%2E", and the empty key becomes "%". Distinct keys thus always
// give distinct names, and every name is one path component.
std::string ProjectDataDir(std::string_view dataDir, std::string_view projectKey);

// Encrypts `plain` with `key` (32 bytes): nonce | ciphertext | tag.
Result<std::string> Encrypt(std::string_view key, std::string_view plain);

// Opens data made by Encrypt. Fails with "ciphertext too short" below 12 bytes, and when the tag
// does not verify (other key, damaged data).
Result<std::string> Decrypt(std::string_view key, std::string_view data);

class Persist {
 public:
  // `dir` is the project's directory (see ProjectDataDir); `key` the AES key, 32 bytes (another
  // length makes every store and load fail with a logged error). `logger` is the agent's logger.
  Persist(std::string dir, std::string key, logger::Logger logger);

  // Replaces `dir`/`fileName` with `plain`, encrypted. The new file is written under a temporary
  // name in the same directory, synced and renamed over the old one, so a crash leaves either
  // the old or the new file, never a torn one. Permission bits 0666 less the umask. Does not
  // create `dir`. Every outcome is logged.
  void storeDataOnDisk(std::string_view plain, std::string_view fileName) const;

  // The decrypted content of `dir`/`fileName`, or empty text on any failure (logged). When the
  // file does not exist, first creates `dir` with its missing parents (0755).
  std::string loadDataFromDisk(std::string_view fileName) const;

  const std::string& dir() const { return dir_; }

 private:
  // Fixed at construction.
  std::string dir_;
  std::string key_;
  logger::Logger log_;  // component "[client]"
};

}  // namespace agent::router
