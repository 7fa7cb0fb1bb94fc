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
//   Persist persist(ProjectDataDir("/var/lib/mavlen", projectKey), projectKey, key, logger);
//   persist.RemoveStaleTemporaries();                            // at the project's start
//   std::string rules = persist.loadDataFromDisk("rules.dat");   // creates the directory
//   if (Status s = persist.storeDataOnDisk(rules, "rules.dat"); !s) log.Error(s.error().text());
//
// Failures of a store are returned to the caller, which logs them; the caller goes on either
// way: the in-memory rules are what matters, the files only speed up a restart. Loads through
// loadDataFromDisk are logged here (at error level, component "[client]"); a file that does not
// exist yet (a project's first start) is expected and logged at info level.
//
// Log lines never show the project's directory as it is, since its name is the project key (a
// credential): they show the data directory followed by the key's mask (MaskProjectKey), as in
// "/var/lib/mavlen/project-c333b966/rules.dat".
//
// The files are read as untrusted input: opened without following a symbolic link, only a
// regular file, at most kMaxPersistedFileSize bytes. Anything else reads as an unreadable file.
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

// Error codes of Persist::Load.
inline constexpr int kNoFile = 1;
inline constexpr int kUnreadableFile = 2;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// The longest text stored and the longest file read back: the largest rules answer the API client
// accepts, sealed.
inline constexpr std::size_t kMaxPersistedTextSize = std::size_t{256} << 20;
inline constexpr std::size_t kMaxPersistedFileSize = kMaxPersistedTextSize + kNonceSize + kTagSize;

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
  // `dir` is the project's directory (see ProjectDataDir) and `projectKey` the key it was made
  // from (log lines show the key's mask in place of the directory's own name); `key` the AES key,
  // 32 bytes (another length makes every store and load fail with a logged error). `logger` is
  // the agent's logger.
  Persist(std::string dir, std::string_view projectKey, std::string key, logger::Logger logger);

  // Replaces `dir`/`fileName` with `plain`, encrypted. The new file is written under a temporary
  // name in the same directory ("<fileName>.tmp-<pid>-<n>-<random>"), synced and renamed over the
  // old one, so a crash leaves either the old or the new file, never a torn one; a process killed
  // mid-write leaves the temporary file, which RemoveStaleTemporaries removes at the next start.
  // Permission bits 0666 less the umask. Does not create `dir`. A text longer than
  // kMaxPersistedTextSize is not stored (it could not be read back). Logs nothing: a failure's
  // text is the whole line for the caller's log ("Impossible to ... Error: <cause>"), with the
  // project key masked in any path it names.
  Status storeDataOnDisk(std::string_view plain, std::string_view fileName) const;

  // The decrypted content of `dir`/`fileName`. Logs nothing: a file that does not exist (a
  // project's first start) fails with code kNoFile, any other failure (unreadable, damaged,
  // written with another key, not a regular file) with code kUnreadableFile; the text names the
  // step and the cause. When the file does not exist, first creates `dir` with its missing
  // parents (0755); failing that is an unreadable file.
  Result<std::string> Load(std::string_view fileName) const;

  // Load for callers that only log: the content, or empty text on any failure (logged: at info
  // level when the file does not exist, at error level otherwise). When the file does not exist,
  // first creates `dir` with its missing parents (0755). A symbolic link, a FIFO, a device or a
  // directory in the file's place, or a file longer than kMaxPersistedFileSize, is an unreadable
  // file; it is neither followed nor waited on.
  std::string loadDataFromDisk(std::string_view fileName) const;

  // Removes the temporary files that storeDataOnDisk leaves behind when the process is killed
  // mid-write ("config.dat.tmp-*", "rules.dat.tmp-*"); each removal is logged at info level. Call
  // it when the project starts, before anything is stored: a data directory serves one agent, so
  // no write of this project can be under way then.
  void RemoveStaleTemporaries() const;

  const std::string& dir() const { return dir_; }

 private:
  // Fixed at construction.
  std::string dir_;
  std::string shownDir_;  // dir_ as log lines show it: the project key masked
  std::string key_;
  logger::Logger log_;  // component "[client]"
};

}  // namespace agent::router
