/*
 * Seals texts with AES-256-GCM and keeps them as files in one directory per project, whose name is
 * derived from the project key. A store encrypts in memory, writes the result under a temporary
 * name, syncs it and renames it over the target. A load creates the directory when the file is
 * absent, reads the file within a size limit and decrypts it. Errors travel up as Result or Status
 * values and gain the failed step and the masked path on the way. Cleanup of leftover temporaries
 * goes by name alone, so it has to run before the first store.
 */
#include "agent/router/persist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/logger/project_mask.h"

namespace agent::router {
namespace {

// The ranges are spelled out instead of using isalnum, so the locale cannot change which directory
// a key maps to.
bool IsSafeByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Splits the byte into two hex digits: '/' is 0x2F, so c >> 4 is 2 and c & 0xF is 15, which gives
// "%2F". Taking unsigned char keeps both indexes within 0 to 15 for bytes above 0x7F.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string Errno(int err) { return std::strerror(err); }

// The text of the oldest queued OpenSSL error, or `fallback` when the queue is empty (a failed
// tag check queues nothing).
std::string OpenSslError(const char* fallback) {
  // The oldest entry is taken and the rest are cleared, so that errors left from this failure
  // cannot be reported for a later one on the same thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Frees the context on every return path of Encrypt and Decrypt, including the early error
// returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx NewCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();  // allocation failure
  return ctx;
}

// Encrypt and Decrypt call this first, since OpenSSL is handed only a pointer to the key and would
// read 32 bytes whatever its real length. The message gives sizes, never the key itself.
Status CheckKey(std::string_view key) {
  if (key.size() != kKeySize) {
    return Error("invalid key size " + std::to_string(key.size()) + ", want " +
                 std::to_string(kKeySize));
  }
  return Status::Ok();
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Writes all of `data` to `fd`, retrying short writes and interruptions.
Status WriteAll(int fd, std::string_view data) {
  // Each pass drops what the kernel accepted: if 60 of 100 bytes were written, the next call gets
  // the remaining 40. Empty data succeeds without a call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

// Reads a persisted file opened on `fd`: only a regular file (a FIFO would never end, a device
// such as /dev/zero would never stop giving bytes), at most `limit` bytes.
Result<std::string> ReadRegularFile(int fd, std::size_t limit) {
  struct stat st;
  // The check is made on the open descriptor and not on the path, so the file examined is the very
  // one that is read.
  if (::fstat(fd, &st) != 0) return Error("fstat: " + Errno(errno));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return Error("longer than " + std::to_string(limit) + " bytes");
  }
  std::string out;
  // The reported size has passed the limit by now, so this reservation is bounded too.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Errno(errno));
    }
    // End of file is the only successful way out. A file that shrank meanwhile just gives a
    // shorter text, which the tag check in Decrypt then judges.
    if (n == 0) return out;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return Error("longer than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// mkdir -p with mode 0755 (less the umask) for every directory it creates.
Status MakeDirs(const std::string& dir) {
  // For "/a/b" the passes see "" (skipped), "/a" and "/a/b"; then pos is 5, past the size of 4,
  // and the loop ends. Using <= lets the last component through when no slash follows it.
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty()) continue;  // leading "/"
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    // An existing directory, or a link to one, is fine, also when another process made it just
    // now. Anything else under that name is reported as ENOTDIR, because "File exists" would not
    // tell why the path is unusable.
    if (err == EEXIST) {
      struct stat st;
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Error("mkdir " + prefix + ": " + Errno(ENOTDIR));
    }
    return Error("mkdir " + prefix + ": " + Errno(err));
  }
  return Status::Ok();
}

// A name for the temporary copy, unique within this process and unlikely to clash with another.
std::string TempName(const std::string& path) {
  // Shared by all threads, so two writes of the same file at once get different numbers, and with
  // them different temporaries.
  static std::atomic<unsigned> counter{0};
  unsigned char rnd[6];
  // If the random source fails, the bytes become zeros and the pid and counter alone tell the
  // names apart; O_EXCL in storeDataOnDisk still refuses a name that is taken.
  if (RAND_bytes(rnd, sizeof rnd) != 1) std::memset(rnd, 0, sizeof rnd);
  std::string out = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)) + "-";
  for (unsigned char c : rnd) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// `dir` with its last component, the project key's directory name, replaced by the key's mask.
std::string MaskedDir(std::string_view dir, std::string_view projectKey) {
  // A path without a slash is nothing but the key's directory name, so only the mask remains.
  std::size_t slash = dir.rfind('/');
  std::string out(slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash + 1));
  return out + logger::MaskProjectKey(projectKey);
}

// Matches "rules.dat.tmp-12-0-ab" but neither "rules.dat" nor the bare prefix. The prefixes must
// follow TempName's format and the file names in use: a further persisted file needs its own entry
// here, or its leftovers stay on disk.
bool IsTemporaryName(std::string_view name) {
  for (std::string_view prefix : {"config.dat.tmp-", "rules.dat.tmp-"}) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

std::string ProjectDataDir(std::string_view dataDir, std::string_view projectKey) {
  std::string out(dataDir);
  out += '/';
  if (projectKey.empty()) {
    out += '%';  // cannot come from any other key: "%" is otherwise always followed by two digits
    return out;
  }
  // Both names consist of bytes that IsSafeByte accepts, so the loop below would let them through
  // as path steps. Longer runs such as "..." are ordinary names and need no special case.
  if (projectKey == "." || projectKey == "..") {
    for (std::size_t i = 0; i < projectKey.size(); ++i) AppendEscaped(out, '.');
    return out;
  }
  // The key "a/b" becomes "a%2Fb". A literal '%' is escaped as well, to "%25", so the key "a%2Fb"
  // becomes "a%252Fb" and does not collide with it.
  for (char ch : projectKey) {
    auto c = static_cast<unsigned char>(ch);
    if (IsSafeByte(c)) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> Encrypt(std::string_view key, std::string_view plain) {
  if (Status s = CheckKey(key); !s) return s.error();
  // One buffer holds the whole result, and each part is written in place. A text of 100 bytes
  // takes 128: nonce at 0 to 11, ciphertext at 12 to 111, tag at 112 to 127.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // The nonce must be new for each call, as GCM loses its protection when one is used twice with
  // the same key; hence a failing random source ends the call.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Error("read random nonce: " + OpenSslError("random source failed"));
  }
  // OpenSSL takes lengths as int, so a longer text could not be passed in one call.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX)) return Error("plain text too long");

  auto ctx = NewCtx();
  EVP_CIPHER_CTX* c = ctx.get();
  int len = 0;
  // Set-up takes two steps: the nonce length can be set only once the cipher is chosen, and must
  // be set before the nonce is given.
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c, nullptr, nullptr, Bytes(key), nonce) != 1) {
    return Error(OpenSslError("cipher set-up failed"));
  }
  auto* body = nonce + kNonceSize;
  // An empty text skips this call and leaves len at 0; the result is then just nonce and tag, 28
  // bytes.
  if (!plain.empty() &&
      EVP_EncryptUpdate(c, body, &len, Bytes(plain), static_cast<int>(plain.size())) != 1) {
    return Error(OpenSslError("encryption failed"));
  }
  int tail = 0;
  // The tag exists only after the final call. GCM adds no padding, so the final call yields no
  // bytes and the tag goes directly behind the ciphertext.
  if (EVP_EncryptFinal_ex(c, body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plain.size()) != 1) {
    return Error(OpenSslError("encryption failed"));
  }
  return out;
}

Result<std::string> Decrypt(std::string_view key, std::string_view data) {
  if (Status s = CheckKey(key); !s) return s.error();
  if (data.size() < kNonceSize) return Error("ciphertext too short");
  // The tag is part of what follows the nonce; without all of it nothing can be verified.
  if (data.size() < kNonceSize + kTagSize) return Error("message authentication failed");
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) return Error("ciphertext too long");

  std::string_view nonce = data.substr(0, kNonceSize);
  // Cannot underflow after the size checks above. Exactly 28 bytes give an empty body, whose tag
  // is still verified.
  std::string_view body = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
  // Copied because the control call below takes a pointer to non-const data.
  std::string tag(data.substr(data.size() - kTagSize));
  std::string out(body.size(), '\0');

  auto ctx = NewCtx();
  EVP_CIPHER_CTX* c = ctx.get();
  int len = 0;
  if (EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c, nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Error(OpenSslError("cipher set-up failed"));
  }
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  if (!body.empty() &&
      EVP_DecryptUpdate(c, outBytes, &len, Bytes(body), static_cast<int>(body.size())) != 1) {
    return Error(OpenSslError("decryption failed"));
  }
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return Error(OpenSslError("decryption failed"));
  }
  int tail = 0;
  // Until this succeeds, the bytes in `out` are unverified. On failure they are dropped with the
  // buffer and the caller gets only the error.
  if (EVP_DecryptFinal_ex(c, outBytes + len, &tail) != 1) {
    return Error(OpenSslError("message authentication failed"));
  }
  return out;
}

// shownDir_ is computed from dir_, as `dir` has been moved from by then; dir_ must therefore stay
// declared before it. The key's length is not checked here but in each Encrypt and Decrypt.
Persist::Persist(std::string dir, std::string_view projectKey, std::string key,
                 logger::Logger logger)
    : dir_(std::move(dir)),
      shownDir_(MaskedDir(dir_, projectKey)),
      key_(std::move(key)),
      log_(logger.Component("client")) {}

Status Persist::storeDataOnDisk(std::string_view plain, std::string_view fileName) const {
  // The length is tested before encrypting. A text at the limit gives a file of exactly
  // kMaxPersistedFileSize, which Load still accepts.
  Result<std::string> sealed =
      plain.size() > kMaxPersistedTextSize
          ? Result<std::string>(
                Error("text longer than " + std::to_string(kMaxPersistedTextSize) + " bytes"))
          : Encrypt(key_, plain);
  if (!sealed) {
    return Error(fmt::format("Impossible to encrypt data to save them on disk. Error: {}",
                             sealed.error().text()));
  }

  const std::string path = dir_ + "/" + std::string(fileName);
  const std::string shown = shownDir_ + "/" + std::string(fileName);
  const std::string temp = TempName(path);
  // O_EXCL makes the open fail if the name exists, even as a symbolic link, so no other file is
  // written through it. A missing directory also ends here.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(fmt::format("Impossible to create the file {} to save data on disk. Error: {}",
                             shown, Errno(errno)));
  }

  // The steps form a chain in which the first failure is kept and later ones are skipped, except
  // that close runs in any case. The sync must come before the rename, or a crash could leave the
  // final name on incomplete data.
  Status written = WriteAll(fd, *sealed);
  if (written && ::fsync(fd) != 0) written = Error("fsync: " + Errno(errno));
  if (::close(fd) != 0 && written) written = Error("close: " + Errno(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = Error("rename: " + Errno(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return Error(
        fmt::format("Impossible to copy data into {}. Error: {}", shown, written.error().text()));
  }
  // Make the rename itself durable; the data is already safe under one name or the other.
  int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Done as far as possible: failures are ignored, since the new file is already in place.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Status::Ok();
}

Result<std::string> Persist::Load(std::string_view fileName) const {
  const std::string path = dir_ + "/" + std::string(fileName);
  const std::string shown = shownDir_ + "/" + std::string(fileName);
  auto unreadable = [](std::string text) { return Error(std::move(text), kUnreadableFile); };

  struct stat st;
  // lstat does not follow links, so a dangling link counts as present and is left for the open
  // below to refuse. Other errors, such as missing permission, also surface there. After the
  // directory is made, the open fails with ENOENT, which is how a first start ends in kNoFile.
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (Status made = MakeDirs(dir_); !made) {
      // The error names the directory it could not make, which may be the project's own.
      std::string why = made.error().text();
      // When a parent could not be made, the text holds only a shorter path and nothing is
      // replaced.
      if (std::size_t at = why.find(dir_); at != std::string::npos) {
        why.replace(at, dir_.size(), shownDir_);
      }
      return unreadable(
          fmt::format("Impossible to create data directory {}. Error: {}", shownDir_, why));
    }
  }

  // Not following a link and not waiting for a FIFO's writer; the file type is checked once open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because formatting the text may change errno.
    int err = errno;
    std::string text =
        fmt::format("Impossible to open the file {} to load data from disk. Error: {}", shown,
                    err == ELOOP ? "a symbolic link, which is not followed" : Errno(err));
    if (err == ENOENT) return Error(std::move(text), kNoFile);
    return unreadable(std::move(text));
  }
  Result<std::string> data = ReadRegularFile(fd, kMaxPersistedFileSize);
  ::close(fd);
  if (!data) {
    return unreadable(
        fmt::format("Impossible to read the file {} to load data from disk. Error: {}", shown,
                    data.error().text()));
  }

  // An empty file passes the read and fails here as too short, so it counts as unreadable, not as
  // missing.
  Result<std::string> plain = Decrypt(key_, *data);
  if (!plain) {
    return unreadable(fmt::format("Impossible to decrypt file {} to load data from disk. Error: {}",
                                  shown, plain.error().text()));
  }
  return plain;
}

// Empty text can also be a stored empty text; callers that must tell the cases apart use Load.
std::string Persist::loadDataFromDisk(std::string_view fileName) const {
  Result<std::string> data = Load(fileName);
  if (data) return std::move(data).value();
  if (data.error().code() == kNoFile) {
    log_.Info(data.error().text());  // the first start of a project: nothing saved yet
  } else {
    log_.Error(data.error().text());
  }
  return {};
}

void Persist::RemoveStaleTemporaries() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;  // no directory yet: nothing was ever written
  // Names are gathered first and removed after the scan, since POSIX leaves open what readdir
  // returns for entries that change meanwhile.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    if (IsTemporaryName(e->d_name)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    const std::string shown = shownDir_ + "/" + name;
    if (::unlink((dir_ + "/" + name).c_str()) == 0) {
      log_.Infof("Removed the temporary file {} left by an interrupted write.", shown);
    } else if (errno != ENOENT) {
      log_.Errorf("Impossible to remove the temporary file {}. Error: {}", shown, Errno(errno));
    }
  }
}

}  // namespace agent::router
