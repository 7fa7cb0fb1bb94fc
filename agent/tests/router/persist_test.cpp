/*
 * Exercises the encrypted on-disk cache of one project: the cipher layer, the mapping from project
 * key to directory name, and the object that loads and stores files in that directory. The cipher
 * and naming tests call free functions, while the fixture tests run real file operations under a
 * fresh temporary directory and capture the log. Loading creates the project directory and storing
 * does not, so most tests load once before their first store. loadDataFromDisk reports trouble as
 * an empty string plus a log line, whereas Load and storeDataOnDisk return their errors and leave
 * logging to the caller. Error and log texts are compared with the masked form of the project key.
 */
#include "agent/router/persist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "agent/logger/project_mask.h"
#include "agent/tests/libmavlen/log_capture.h"
#include "agent/tests/support/temp_dir.h"

namespace agent::router {
namespace {

using logger::Level;
using testing::LogCapture;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
namespace fs = std::filesystem;

// 32 characters, the length AES-256 needs, so a failed decryption with this key comes from its
// value and not from its size.
const std::string kOtherKey = "0123456789abcdef0123456789ABCDEF";

// The umask can be read only by setting it, so it is set to 0 and put back at once. In between,
// the whole process runs with mask 0, and a file created by another thread would get wider
// permissions.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Lists the bare names of the direct entries, without descending. Iteration order is unspecified,
// so the names are sorted to let callers compare against a literal vector. A missing directory
// makes the iterator throw.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// GCM output is as long as its input, so the 28 extra bytes are the 12-byte nonce in front and the
// 16-byte tag behind.
TEST(Cipher, SealedTextIs28BytesLongerAndUsesAFreshNonce) {
  // The samples cover empty text, a long run and binary data. The explicit length 8 keeps the
  // bytes after the NUL, which the constructor from a plain C string would drop.
  for (std::string plain : {std::string(), std::string("{}"), std::string(100000, 'r'),
                            std::string("bin\0ary\xff", 8)}) {
    auto a = Encrypt(kBuiltinPersistKey, plain);
    auto b = Encrypt(kBuiltinPersistKey, plain);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), plain.size() + 28);
    // Repeating a nonce under the same key breaks GCM, so two encryptions of equal text must
    // differ in their first 12 bytes.
    EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
    EXPECT_NE(*a, *b);
    auto back = Decrypt(kBuiltinPersistKey, *a);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

// Builds nonce | ciphertext | tag with OpenSSL directly, so that the layout Decrypt expects is
// checked against an independent writer, not against Encrypt.
std::string SealByHand(std::string_view key, const std::string& nonce, const std::string& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string ct(plain.size(), '\0');
  std::string tag(16, '\0');
  int len = 0;
  // OpenSSL gets bare pointers here and reads 32 key bytes and, by GCM's default, 12 nonce bytes.
  // Callers must pass strings of at least those sizes, and a nonce of exactly 12 for the returned
  // layout to hold.
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM has no padding, so this writes no more ciphertext, but it completes the tag, which can be
  // fetched only afterwards.
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(c);
  return nonce + ct + tag;
}

TEST(Cipher, ReadsFilesOfTheDocumentedLayoutWithTheBuiltinKey) {
  // The nonce literal is exactly 12 letters long.
  std::string data = SealByHand(kBuiltinPersistKey, "abcdefghijkl", "{\"hydra:member\":[]}");
  auto plain = Decrypt(kBuiltinPersistKey, data);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, "{\"hydra:member\":[]}");
}

// The sealed sample is 11 + 28 = 39 bytes: nonce in 0 to 11, ciphertext in 12 to 22, tag in 23 to
// 38. Flipping bytes 0, 14 and 38 therefore damages each part once.
TEST(Cipher, RefusesDamagedShortOrForeignData) {
  const std::string plain = "{\"rules\":1}";
  std::string good = *Encrypt(kBuiltinPersistKey, plain);
  // Works on a copy, so that good stays intact for the other cases. XOR with 1 changes the byte
  // whatever its value, which a fixed replacement byte would not guarantee.
  auto flip = [&](std::size_t at) {
    std::string d = good;
    d[at] = static_cast<char>(d[at] ^ 0x01);
    return d;
  };
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string error;  // empty: any error
  } cases[] = {
      {"nonce flipped", std::string(kBuiltinPersistKey), flip(0), ""},
      {"ciphertext flipped", std::string(kBuiltinPersistKey), flip(14), ""},
      {"tag flipped", std::string(kBuiltinPersistKey), flip(good.size() - 1), ""},
      {"tag cut", std::string(kBuiltinPersistKey), good.substr(0, good.size() - 1), ""},
      {"nonce only", std::string(kBuiltinPersistKey), good.substr(0, 12), ""},
      {"11 bytes", std::string(kBuiltinPersistKey), good.substr(0, 11), "ciphertext too short"},
      {"empty", std::string(kBuiltinPersistKey), "", "ciphertext too short"},
      {"foreign key", kOtherKey, good, ""},
      {"short key", "short", good, ""},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.key, c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    // The exact text is pinned only for input shorter than the nonce. The other cases just have to
    // fail, so their wording may change freely.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  EXPECT_FALSE(Encrypt("short", plain).ok());
}

// Letters, digits, "-", "_" and "." pass through unchanged. Three dots are an ordinary file name,
// unlike "." and "..", so they need no escaping.
TEST(ProjectDataDir, OrdinaryKeysKeepTheirName) {
  EXPECT_EQ(ProjectDataDir("/var/lib/mavlen", "c1f3a2b4-77aa-4e1b-9d0c-0123456789ab"),
            "/var/lib/mavlen/c1f3a2b4-77aa-4e1b-9d0c-0123456789ab");
  EXPECT_EQ(ProjectDataDir("/d", "Project_1.v2"), "/d/Project_1.v2");
  EXPECT_EQ(ProjectDataDir("/d", "..."), "/d/...");
}

TEST(ProjectDataDir, HostileKeysStayOnePathComponentInsideTheDataDirectory) {
  // Bytes outside the ordinary set become "%" plus two uppercase hex digits, byte by byte, so the
  // two bytes of "é" give "%C3%A9". Dots are escaped only when the whole key is "." or "..": in
  // "../etc", escaping the slash already makes a single component. The empty key maps to a lone
  // "%", which stays distinct because the key "%" maps to "%25".
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"", "/d/%"},
      {".", "/d/%2E"},
      {"..", "/d/%2E%2E"},
      {"../etc", "/d/..%2Fetc"},
      {"../../root/.ssh", "/d/..%2F..%2Froot%2F.ssh"},
      {"/abs", "/d/%2Fabs"},
      {"a/b", "/d/a%2Fb"},
      {std::string("nul\0x", 5), "/d/nul%00x"},
      {"%2E", "/d/%252E"},
      {"%", "/d/%25"},
      {"sp ace", "/d/sp%20ace"},
      {"caf\xc3\xa9", "/d/caf%C3%A9"},
      {"back\\slash", "/d/back%5Cslash"},
      {"new\nline", "/d/new%0Aline"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    std::string got = ProjectDataDir("/d", c.key);
    EXPECT_EQ(got, c.want) << c.key;
    // Drops the three characters of "/d/", leaving the component made from the key.
    std::string name = got.substr(3);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    // insert reports false for a path already in the set, so this checks that different keys never
    // land in one directory, where projects would overwrite each other's files.
    EXPECT_TRUE(seen.insert(got).second) << "two keys share " << got;
  }
  // Ordinary keys can never collide with escaped ones: they contain no "%".
  EXPECT_EQ(seen.count(ProjectDataDir("/d", "2E")), 0u);
}

TEST(ProjectDataDir, HostileKeyWritesStayInsideTheDataDirectory) {
  TempDir root;
  // The data directory sits one level below the temporary root, so a key that climbed out with
  // ".." would leave a visible entry beside "data".
  const std::string data = root / "data";
  LogCapture log;
  Persist p(ProjectDataDir(data, "../outside"), "../outside", std::string(kBuiltinPersistKey),
            log.logger());
  // This load is needed for its side effect: it creates the directory that the store below writes
  // into.
  EXPECT_EQ(p.loadDataFromDisk("rules.dat"), "");
  EXPECT_TRUE(p.storeDataOnDisk("x", "rules.dat").ok());
  EXPECT_TRUE(fs::exists(data + "/..%2Foutside/rules.dat"));
  EXPECT_EQ(DirEntries(root.path()), std::vector<std::string>{"data"});
}

// Gives each test its own empty directory and log. Neither "data" nor the project directory exists
// at the start, which lets tests observe who creates them.
class PersistTest : public ::testing::Test {
 protected:
  // Consists of characters that ProjectDataDir keeps as they are, so ProjectDir can append the key
  // directly.
  static constexpr const char* kProjectKey = "c1f3a2b4-77aa-4e1b-9d0c-0123456789ab";
  std::string ProjectDir() const { return dir_ / ("data/" + std::string(kProjectKey)); }
  // The project directory as log lines show it.
  std::string ShownDir() const { return dir_ / ("data/" + logger::MaskProjectKey(kProjectKey)); }
  // Each call builds a separate object over the same directory, so a test can write with one key
  // and read with another. The default is the builtin key.
  Persist Make(std::string key = std::string(kBuiltinPersistKey)) const {
    return Persist(ProjectDir(), kProjectKey, std::move(key), log_.logger());
  }

  TempDir dir_;
  LogCapture log_;
};

TEST_F(PersistTest, LoadOfMissingFileCreatesTheDirectoryAndLogsTheOpenErrorAtInfoLevel) {
  Persist p = Make();
  EXPECT_EQ(p.loadDataFromDisk("config.dat"), "");
  struct stat st;
  ASSERT_EQ(::stat(ProjectDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The requested mode 0755 is narrowed by the process umask: with 022 the result is 0755, with
  // 077 it is 0700. Comparing against the live umask keeps the test independent of the machine's
  // setting.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~CurrentUmask());
  // The parent was missing too, so one load has to create both levels.
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~CurrentUmask());
  // Expected on a project's first start: not an error.
  EXPECT_TRUE(log_.Has(Level::kInfo, "[client] Impossible to open the file " + ShownDir() +
                                         "/config.dat to load data from disk. Error: No such "
                                         "file or directory"));
  EXPECT_FALSE(log_.Has(Level::kError, "Impossible"));
}

TEST_F(PersistTest, StoredTextComesBackAndTheFileHasTheDocumentedLayout) {
  Persist p = Make();
  (void)p.loadDataFromDisk("rules.dat");
  // Drops the line about the missing file logged by the first load, so that the check below sees
  // only what the store logs.
  log_.Clear();
  const std::string rules = "{\"hydra:member\":[{\"id\":\"r1\"}]}";
  EXPECT_TRUE(p.storeDataOnDisk(rules, "rules.dat").ok());
  EXPECT_TRUE(log_.Entries().empty());  // the caller logs the outcome

  const std::string path = ProjectDir() + "/rules.dat";
  std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes.size(), rules.size() + 28);
  EXPECT_EQ(*Decrypt(kBuiltinPersistKey, bytes), rules);
  EXPECT_EQ(p.loadDataFromDisk("rules.dat"), rules);

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // As with the directories, the umask applies: 0666 under 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~CurrentUmask());
}

TEST_F(PersistTest, RewritesReplaceTheFileWholeAndLeaveNoTemporaryFile) {
  Persist p = Make();
  (void)p.loadDataFromDisk("rules.dat");
  ASSERT_TRUE(p.storeDataOnDisk("first version, rather long", "rules.dat").ok());
  const std::string before = ReadFile(ProjectDir() + "/rules.dat");
  ASSERT_TRUE(p.storeDataOnDisk("first version, rather long", "rules.dat").ok());
  const std::string same = ReadFile(ProjectDir() + "/rules.dat");
  EXPECT_NE(before, same);  // fresh nonce on every write
  ASSERT_TRUE(p.storeDataOnDisk("v2", "rules.dat").ok());
  ASSERT_TRUE(p.storeDataOnDisk("{}", "config.dat").ok());
  EXPECT_EQ(p.loadDataFromDisk("rules.dat"), "v2");
  // The first text has 26 characters and took 54 bytes sealed, while "v2" takes 30. Overwriting in
  // place without truncating would leave 24 old bytes at the end and break the tag.
  EXPECT_EQ(ReadFile(ProjectDir() + "/rules.dat").size(), 2u + 28u);
  EXPECT_EQ(DirEntries(ProjectDir()), (std::vector<std::string>{"config.dat", "rules.dat"}));
}

TEST_F(PersistTest, FailedReplaceKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  Persist p = Make();
  (void)p.loadDataFromDisk("rules.dat");
  // A directory in the file's place cannot be replaced by a file.
  fs::create_directory(ProjectDir() + "/rules.dat");
  log_.Clear();
  // Creating and writing the temporary file succeeds here and only the final rename fails, which
  // is why the expected error starts with "rename: ".
  Status stored = p.storeDataOnDisk("x", "rules.dat");
  ASSERT_FALSE(stored.ok());
  EXPECT_THAT(stored.error().text(), StartsWith("Impossible to copy data into " + ShownDir() +
                                                "/rules.dat. Error: rename: "));
  EXPECT_TRUE(log_.Entries().empty());
  EXPECT_TRUE(fs::is_directory(ProjectDir() + "/rules.dat"));
  // The blocking directory is the sole entry left, so the temporary file was cleaned up on the
  // failure path.
  EXPECT_EQ(DirEntries(ProjectDir()), std::vector<std::string>{"rules.dat"});
}

TEST_F(PersistTest, StoreDoesNotCreateTheDirectory) {
  Persist p = Make();
  // No load comes first in this test, unlike in most others, so the project directory is still
  // missing when the store runs.
  Status stored = p.storeDataOnDisk("x", "config.dat");
  EXPECT_FALSE(fs::exists(ProjectDir()));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().text(), "Impossible to create the file " + ShownDir() +
                                       "/config.dat to save data on disk. Error: No such file "
                                       "or directory");
}

TEST_F(PersistTest, UnreadableOrUndecryptableFilesLoadAsEmpty) {
  Persist p = Make();
  (void)p.loadDataFromDisk("rules.dat");
  log_.Clear();

  const std::string path = ProjectDir() + "/rules.dat";
  const std::string shown = ShownDir() + "/rules.dat";
  // 11 bytes is one less than the nonce, the longest input that is still reported as too short.
  std::ofstream(path, std::ios::binary) << std::string(11, 'x');
  EXPECT_EQ(p.loadDataFromDisk("rules.dat"), "");
  EXPECT_TRUE(log_.Has(Level::kError, "[client] Impossible to decrypt file " + shown +
                                          " to load data from disk. Error: ciphertext too short"));

  // The other key is valid in length, so this store succeeds and replaces the 11-byte file with
  // sound data that p cannot authenticate.
  ASSERT_TRUE(Make(kOtherKey).storeDataOnDisk("secret rules", "rules.dat").ok());
  log_.Clear();
  EXPECT_EQ(p.loadDataFromDisk("rules.dat"), "");
  EXPECT_TRUE(log_.Has(Level::kError, "[client] Impossible to decrypt file " + shown));
  // The failed load must leave the file alone: its proper key still opens it.
  EXPECT_EQ(Make(kOtherKey).loadDataFromDisk("rules.dat"), "secret rules");

  fs::create_directory(ProjectDir() + "/config.dat");
  EXPECT_EQ(p.loadDataFromDisk("config.dat"), "");
  EXPECT_TRUE(log_.Has(Level::kError, "[client] Impossible to read the file " + ShownDir() +
                                          "/config.dat to load data from disk. Error: "));
}

TEST_F(PersistTest, DirectoryThatCannotBeCreatedIsLogged) {
  // A regular file named "data" blocks the path, so the project directory cannot be made beneath
  // it.
  std::ofstream(dir_ / "data") << "a file where a directory should be";
  Persist p = Make();
  EXPECT_EQ(p.loadDataFromDisk("rules.dat"), "");
  EXPECT_TRUE(log_.Has(Level::kError,
                       "[client] Impossible to create data directory " + ShownDir() + ". Error: "));
}

TEST_F(PersistTest, BadKeyLengthIsAnEncryptionError) {
  // Constructing and loading work with a key of the wrong length. It is noticed only when
  // something has to be encrypted.
  Persist p = Make("too short");
  (void)p.loadDataFromDisk("rules.dat");
  Status stored = p.storeDataOnDisk("x", "rules.dat");
  ASSERT_FALSE(stored.ok());
  EXPECT_THAT(stored.error().text(),
              StartsWith("Impossible to encrypt data to save them on disk. Error: "));
  // A store that fails to encrypt must not leave a file under the final name.
  EXPECT_FALSE(fs::exists(ProjectDir() + "/rules.dat"));
}

TEST_F(PersistTest, NoLogLineOrStoreErrorShowsTheProjectKey) {
  // Every outcome, each naming the project's directory or a file in it: loads log theirs, stores
  // return theirs to the caller.
  Persist p = Make();
  std::vector<std::string> storeErrors;
  auto store = [&](const char* file) {
    // A Status converts to true on success, so only failed stores add their text.
    if (Status s = p.storeDataOnDisk("x", file); !s) storeErrors.push_back(s.error().text());
  };
  store("config.dat");                    // no directory yet
  (void)p.loadDataFromDisk("rules.dat");  // missing; creates the directory
  store("rules.dat");                     // saved
  // Five bytes are fewer than the nonce, so decryption fails whatever the key.
  std::ofstream(ProjectDir() + "/rules.dat", std::ios::binary | std::ios::trunc) << "short";
  (void)p.loadDataFromDisk("rules.dat");  // cannot be decrypted
  fs::create_directory(ProjectDir() + "/config.dat");
  (void)p.loadDataFromDisk("config.dat");  // cannot be read
  store("config.dat");                     // cannot be replaced
  fs::create_symlink("/dev/null", ProjectDir() + "/link.dat");
  (void)p.loadDataFromDisk("link.dat");  // cannot be opened
  // The name follows the pattern of the agent's own temporary files, so the cleanup below removes
  // it and logs one line.
  std::ofstream(ProjectDir() + "/rules.dat.tmp-1-2-abcdefabcdef") << "left over";
  p.RemoveStaleTemporaries();
  fs::remove_all(ProjectDir());
  std::ofstream(ProjectDir()) << "a file where the project's directory should be";
  (void)p.loadDataFromDisk("rules.dat");  // the directory cannot be made

  const auto entries = log_.Entries();
  // Five loads and one cleanup log a line each: missing file, undecryptable file, directory in
  // place of a file, symbolic link, removed temporary file, directory that cannot be made. The
  // exact count shows that every outcome was reached, without which the search for the key would
  // prove little.
  ASSERT_EQ(entries.size(), 6u);
  for (const auto& [level, line] : entries) {
    EXPECT_EQ(line.find(kProjectKey), std::string::npos) << line;
  }
  EXPECT_EQ(log_.Lines(ShownDir()).size(), 6u);
  // The store before the directory existed and the one onto a directory fail. The store of
  // rules.dat in between succeeds and adds nothing.
  ASSERT_EQ(storeErrors.size(), 2u);
  for (const auto& text : storeErrors) {
    EXPECT_EQ(text.find(kProjectKey), std::string::npos) << text;
    EXPECT_NE(text.find(ShownDir()), std::string::npos) << text;
  }
}

// Whatever sits in a persisted file's place is read only when it is a regular file of bounded
// length: a link is not followed, a FIFO is not waited on, a device is not read.
TEST_F(PersistTest, OnlyBoundedRegularFilesAreRead) {
  Persist p = Make();
  (void)p.loadDataFromDisk("rules.dat");
  // A valid file under the same key serves as a link target below. If links were followed, that
  // load would return "saved rules", so the refusal must come from the link itself.
  ASSERT_TRUE(p.storeDataOnDisk("saved rules", "config.dat").ok());
  const std::string path = ProjectDir() + "/rules.dat";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;  // the start of the message and its error, around the shown path
    std::string error;
  } cases[] = {
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
       "Impossible to open the file", "a symbolic link, which is not followed"},
      {"link to a readable file", [&] { fs::create_symlink(ProjectDir() + "/config.dat", path); },
       "Impossible to open the file", "a symbolic link, which is not followed"},
      {"dangling link", [&] { fs::create_symlink(ProjectDir() + "/nothing", path); },
       "Impossible to open the file", "a symbolic link, which is not followed"},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "Impossible to read the file", "not a regular file"},
      {"directory", [&] { fs::create_directory(path); }, "Impossible to read the file",
       "not a regular file"},
      {"one byte too long",
       [&] {
         std::ofstream(path, std::ios::binary) << "x";
         fs::resize_file(path, kMaxPersistedFileSize + 1);  // sparse: costs no disk
       },
       "Impossible to read the file",
       "longer than " + std::to_string(kMaxPersistedFileSize) + " bytes"},
  };
  for (const auto& c : cases) {
    // Clears whatever the previous case left, including a directory. For a symbolic link it
    // removes the link and not its target, so config.dat survives.
    fs::remove_all(path);
    c.make();
    log_.Clear();
    EXPECT_EQ(p.loadDataFromDisk("rules.dat"), "") << c.name;
    EXPECT_TRUE(log_.Has(Level::kError, "[client] " + c.want + " " + ShownDir() +
                                            "/rules.dat to load data from disk. Error: " + c.error))
        << c.name;
  }
  EXPECT_EQ(p.loadDataFromDisk("config.dat"), "saved rules");
}

// Load tells a missing file (a first start) from one that cannot be used, and logs nothing: the
// caller decides.
TEST_F(PersistTest, LoadTellsNoFileFromAnUnreadableOne) {
  Persist p = Make();
  // Besides reporting the missing file, this creates the project directory, which the store of
  // config.dat below depends on.
  Result<std::string> missing = p.Load("rules.dat");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), kNoFile);
  EXPECT_THAT(missing.error().text(),
              ::testing::HasSubstr("Impossible to open the file " + ShownDir() + "/rules.dat"));
  ASSERT_TRUE(p.storeDataOnDisk("saved rules", "config.dat").ok());
  log_.Clear();

  const std::string path = ProjectDir() + "/rules.dat";
  // The cases run in order on one path, and each make step first removes what the one before left
  // there. Moving a case means checking its cleanup: "damaged" has none and expects a free path.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"damaged", [&] { std::ofstream(path, std::ios::binary) << "short"; }, "decrypt"},
      {"another key",
       [&] {
         fs::remove(path);
         // A 32-byte key passes the length check, so the later failure is one of authentication.
         ASSERT_TRUE(Make(std::string(32, 'k')).storeDataOnDisk("other", "rules.dat").ok());
       },
       "message authentication failed"},
      {"directory",
       [&] {
         fs::remove_all(path);
         fs::create_directory(path);
       },
       "not a regular file"},
      {"link",
       [&] {
         fs::remove_all(path);
         fs::create_symlink(ProjectDir() + "/config.dat", path);
       },
       "a symbolic link, which is not followed"},
  };
  for (const auto& c : cases) {
    c.make();
    log_.Clear();
    Result<std::string> got = p.Load("rules.dat");
    ASSERT_FALSE(got.ok()) << c.name;
    // Every kind of damage shares one code, distinct from kNoFile, so a caller can tell a first
    // start from lost data without parsing the text.
    EXPECT_EQ(got.error().code(), kUnreadableFile) << c.name;
    EXPECT_THAT(got.error().text(), ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(log_.Entries().empty()) << c.name;
  }
  Result<std::string> saved = p.Load("config.dat");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(*saved, "saved rules");

  // A data directory that cannot be made is an unreadable file, not a missing one.
  fs::remove_all(ProjectDir());
  // The project's directory is now a regular file, so the directory cannot be made and rules.dat
  // is never reached.
  std::ofstream(ProjectDir()) << "a file where the project's directory should be";
  Result<std::string> blocked = p.Load("rules.dat");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code(), kUnreadableFile);
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(PersistTest, TemporaryFileOfAWriteKilledMidwayIsRemovedAtTheNextStart) {
  Persist p = Make();
  p.RemoveStaleTemporaries();  // no directory yet: nothing to do, nothing made
  EXPECT_FALSE(fs::exists(ProjectDir()));
  (void)p.loadDataFromDisk("rules.dat");
  ASSERT_TRUE(p.storeDataOnDisk("previous rules", "rules.dat").ok());

  // A real write killed midway: past a file-size limit the kernel kills the writer (SIGXFSZ)
  // after the temporary file has been created and partly written.
  auto writeWithFileSizeLimit = [&p] {
    rlimit limit{};
    // The sealed data is 1000 + 28 = 1028 bytes, well past the limit of 100, so the write cannot
    // complete.
    limit.rlim_cur = limit.rlim_max = 100;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)p.storeDataOnDisk(std::string(1000, 'r'), "rules.dat");  // killed midway
  };
  // The statement runs in a child process, so neither the lowered limit nor the signal touches the
  // test itself, while the files it leaves are visible here.
  EXPECT_EXIT(writeWithFileSizeLimit(), ::testing::KilledBySignal(SIGXFSZ), "");
  std::vector<std::string> after_kill = DirEntries(ProjectDir());
  ASSERT_EQ(after_kill.size(), 2u);
  EXPECT_EQ(after_kill[0], "rules.dat");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the name
  // starts with this prefix.
  EXPECT_EQ(after_kill[1].rfind("rules.dat.tmp-", 0), 0u) << after_kill[1];

  // Files that are not the agent's temporary files stay.
  for (const char* name : {"config.dat.tmp-7-0-00112233aabb", "notes.txt", "rules.dat.tmp",
                           "rules.dat.tmp-", "other.dat.tmp-7-0-00112233aabb"}) {
    // Of these names, only the config.dat one is a stale temporary file. "rules.dat.tmp" and
    // "rules.dat.tmp-" lack the full suffix, and other.dat has the suffix but a base name that the
    // cleanup does not treat as its own.
    std::ofstream(ProjectDir() + "/" + name) << "x";
  }
  log_.Clear();
  p.RemoveStaleTemporaries();
  EXPECT_EQ(DirEntries(ProjectDir()),
            (std::vector<std::string>{"notes.txt", "other.dat.tmp-7-0-00112233aabb", "rules.dat",
                                      "rules.dat.tmp", "rules.dat.tmp-"}));
  // One line is for the file left by the killed write and one for the planted config.dat
  // temporary.
  EXPECT_EQ(log_.Count(Level::kInfo, "[client] Removed the temporary file " + ShownDir() + "/"), 2);
  // The kill came before the rename, so the earlier version is still whole under its final name.
  EXPECT_EQ(p.loadDataFromDisk("rules.dat"), "previous rules");
}

}  // namespace
}  // namespace agent::router
