/*
 * Checks how a YAML file becomes the agent's configuration: variable expansion, the search for a
 * file, conversions, the JSON text kept for reporting and the probing of the data directory. Most
 * tests write a file through Loader, run New on it and look at the record in Config, at
 * ConfigString, at the count in Problems and at the captured stderr. A value that cannot be used
 * makes New fail, while a missing instance name or an unusable directory only adds to Problems.
 * Env changes the real process environment, so its destructor has to undo that before the next
 * test.
 */
#include "agent/configuration/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/tests/support/temp_dir.h"

namespace agent::configuration {
namespace {

using agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Sets environment variables for one test and restores them afterwards.
class Env {
 public:
  // A null value removes the variable. The old value is saved only on the first call for a name,
  // so a test can set the same name twice, as with STATE below, and still get the original back.
  void Set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied at once, because a later setenv may invalidate what getenv returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt means the variable was not set, which is restored by unsetenv; an empty string is a
  // value of its own.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Loads `yaml` through New with stderr captured; the data directory defaults to one inside the
// temporary directory so that the check passes unless a case overrides it.
struct Loader {
  TempDir dir;
  std::string err;

  // Writes the text as given and adds no settings, so a test that does not probe a data directory
  // passes persist: false itself. The search list is empty because the path is explicit. err holds
  // the output of the last run only.
  Result<Loaded> Run(const std::string& yaml, bool debug = false) {
    std::string path = dir.Write("agent.yml", yaml);
    ::testing::internal::CaptureStderr();
    auto r = New(path, debug, {});
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // Only builds the path. The directory does not exist until New creates it.
  std::string Data() const { return dir / "data"; }
};

TEST(ExpandEnv, Table) {
  Env env;
  // A and AB are both set so that the table can tell the longest name from the shortest: "$AB"
  // must give "ab-value", where stopping at A would give "alphaB".
  env.Set("A", "alpha");
  env.Set("AB", "ab-value");
  env.Set("EMPTY", "");
  env.Set("UNSET_X", nullptr);
  // Removed so that "$1x" gives "x" whatever the environment of the test run holds.
  env.Set("1", nullptr);
  env.Set("_u", "under");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"$A", "alpha"},
      {"${A}", "alpha"},
      {"$AB", "ab-value"},  // longest run of name characters
      {"${A}B", "alphaB"},
      {"$A-B", "alpha-B"},
      {"x$UNSET_X/y", "x/y"},  // unset: empty
      {"${UNSET_X}/rules", "/rules"},
      {"$_u", "under"},
      {"$$", ""},  // special one-character name, normally unset
      {"a$$b", "ab"},
      {"$1x", "x"},    // a digit is a one-character name
      {"${}x", "x"},   // empty braces removed with the dollar sign
      {"a${A", "aA"},  // unclosed brace: "${" removed
      {"${", ""},
      {"a$", "a$"},    // at the end: stays
      {"$.x", "$.x"},  // before anything else: stays
      {"$ x", "$ x"},
      {"cost: 5$", "cost: 5$"},
      {"${*}", ""},
      {"${A B}", ""},  // braces take any name
      {"$EMPTY!", "!"},
      {"$A$A", "alphaalpha"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
}

TEST(New, NoFileGivesDefaultsAndTheHostName) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  // An empty path starts the search, and neither candidate exists. That is no error: the defaults
  // apply.
  auto r = New("", false, {dir / "none.yml", dir / "none.yaml"});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Config& c = r->Config;
  // Zero-filled and passed with one byte less, because gethostname need not terminate a name it
  // has to cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(c.InstanceName, host);
  // The host name stands in for the missing instance name, but the agent still counts as
  // misconfigured.
  EXPECT_TRUE(c.Misconfigured);
  EXPECT_EQ(c.Listen, "127.0.0.1:10301");
  EXPECT_EQ(c.Host, kDefaultHost);
  EXPECT_EQ(c.Datadir, "/var/lib/mavlen");
  EXPECT_EQ(c.Cache, 1000u);
  EXPECT_EQ(c.MetricsServer, "");
  EXPECT_FALSE(c.Logging.has_value());
  EXPECT_FALSE(c.TestMode.has_value());
  EXPECT_THAT(c.ProjectKeys, IsEmpty());
  EXPECT_THAT(c.Proxies, IsEmpty());
  EXPECT_EQ(c.PersistKey, router::kBuiltinPersistKey);
  EXPECT_THAT(err, HasSubstr("The agent is Misconfigured: The 'instance_name' is not defined."));
  // The data directory may or may not be usable on this machine; the host name is one problem.
  EXPECT_GE(r->Problems, 1);
}

// etc.yml is listed first but never written, so it is skipped. The search then stops at etc.yaml,
// and home.yml has no influence although it exists.
TEST(New, SearchOrderFirstExistingFileWins) {
  TempDir dir;
  std::string etc_yml = dir / "etc.yml", etc_yaml = dir / "etc.yaml";
  std::string home_yml = dir / "home.yml";
  dir.Write("etc.yaml", "instance_name: from-etc-yaml\npersist: false\n");
  dir.Write("home.yml", "instance_name: from-home\npersist: false\n");
  ::testing::internal::CaptureStderr();
  auto r = New("", false, {etc_yml, etc_yaml, home_yml});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Config.InstanceName, "from-etc-yaml");
  EXPECT_EQ(r->Problems, 0);
}

TEST(DefaultSearchPaths, EtcThenHome) {
  Env env;
  // Set before the call, since the last two paths are built from it.
  env.Set("HOME", "/home/op");
  EXPECT_THAT(DefaultSearchPaths(),
              ElementsAre("/etc/mavlen/agent.yml", "/etc/mavlen/agent.yaml",
                          "/home/op/.mavlen/agent.yml", "/home/op/.mavlen/agent.yaml"));
}

TEST(New, EnvironmentVariablesInTheFile) {
  Env env;
  Loader l;
  env.Set("STATE", "/srv");
  auto r = l.Run("instance_name: x\npersist: false\ndatadir: ${STATE}/rules\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Config.Datadir, "/srv/rules");
  // An unset variable is not an error: "${STATE}/rules" turns into "/rules".
  env.Set("STATE", nullptr);
  r = l.Run("instance_name: x\npersist: false\ndatadir: ${STATE}/rules\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Config.Datadir, "/rules");
}

// Each text makes New fail as a whole, and the message has to lead to the setting, down to an
// index such as proxies[0].preserve_host. In log.file an empty level or path counts as missing,
// and a number is refused as text, while the top-level listen accepts one (see
// LenientConversions).
TEST(New, LoadingErrors) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"listen: [unclosed\n", "While parsing config: "},
      {"- a\n- b\n", "While parsing config: "},
      {"log:\n  syslog:\n    network: udp\n    address: 127.0.0.1:514\n",
       "the log.syslog configuration directive requires correct \"network\", \"address\" and "
       "\"level\" subkeys to be set"},
      {"log:\n  file:\n    level: \"\"\n    path: \"\"\n",
       "the \"level\" configuration directive is required in log.file"},
      {"log:\n  file:\n    path: /tmp/x.log\n",
       "the \"level\" configuration directive is required in log.file"},
      {"log:\n  file:\n    level: info\n",
       "the \"path\" configuration directive is required in log.file"},
      {"log:\n  file:\n    level: info\n    path: \"\"\n",
       "the \"path\" configuration directive is required in log.file"},
      {"log:\n  file: /var/log/agent.log\n",
       "the log.file configuration directive must be a mapping"},
      {"log:\n  syslog: [a]\n", "the log.syslog configuration directive must be a mapping"},
      {"log:\n  file:\n    level: [info]\n    path: /x\n",
       "the \"level\" configuration directive in log.file must be a text"},
      {"log:\n  file:\n    level: info\n    path: 5\n",
       "the \"path\" configuration directive in log.file must be a text"},
      {"cache: lots\n", "'cache'"},
      {"cache: -1\n", "'cache'"},
      {"persist: maybe\n", "'persist'"},
      {"logging: [x]\n", "'logging'"},
      {"listen: {a: b}\n", "'listen'"},
      {"project_keys: {a: b}\n", "'project_keys'"},
      {"proxies: [5]\n", "'proxies[0]'"},
      {"proxies: text\n", "'proxies'"},
      {"proxies:\n  - listen: :8080\n    preserve_host: sometimes\n", "'proxies[0].preserve_host'"},
      {"persist_key: short\n", "'persist_key' must be exactly 32 bytes long, got 5 bytes"},
  };
  for (const auto& c : cases) {
    Loader l;
    auto r = l.Run(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.yaml;
  }
}

TEST(New, PersistKeyIsNeverShown) {
  Loader l;
  // 29 bytes instead of 32. The error may give the length, but no part of the value.
  auto r = l.Run("persist_key: sup3r-s3cret-but-wrong-length\n");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), Not(HasSubstr("sup3r")));

  // Exactly 32 characters, so this one loads. It must reach the record but neither the reported
  // text nor stderr.
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  r = l.Run("instance_name: i\npersist: false\npersist_key: " + key + "\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Config.PersistKey, key);
  EXPECT_THAT(r->ConfigString, Not(HasSubstr(key)));
  // The name of the setting is left out too, not just its value.
  EXPECT_THAT(r->ConfigString, Not(HasSubstr("persist_key")));
  EXPECT_THAT(l.err, Not(HasSubstr(key)));
}

TEST(New, UnreadableFileIsAnError) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  // A path given explicitly must be readable. Only entries of the search list may be missing
  // without an error.
  auto missing = New(dir / "missing.yml", false, {});
  std::filesystem::create_directory(dir / "adir.yml");
  auto directory = New(dir / "adir.yml", false, {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text(), HasSubstr(dir / "missing.yml"));
  EXPECT_FALSE(directory.ok());
}

TEST(New, FilesPastTheLengthBoundAreRefusedUnread) {
  TempDir dir;
  // Comment lines up to the bound load; one byte more does not, nor does an endless device.
  std::string text = "instance_name: i\npersist: false\n";
  // Fills up to the bound exactly. The two settings take 32 bytes, so there are bound - 33 '#'
  // characters and a closing line feed: 32 + (bound - 33) + 1 = bound.
  text += std::string(kMaxConfigFileSize - text.size() - 1, '#') + "\n";
  const std::string at_bound = dir.Write("at.yml", text);
  const std::string past_bound = dir.Write("past.yml", text + "\n");
  Env env;
  // The file that uses this is tiny, but its text grows to bound + 16 bytes: 15 for the key, colon
  // and space, the value, and a line feed. This shows that the limit is applied again after
  // expansion.
  env.Set("MAVLEN_TEST_LONG", std::string(kMaxConfigFileSize, 'v').c_str());
  const std::string expands_past = dir.Write("expands.yml", "instance_name: $MAVLEN_TEST_LONG\n");

  ::testing::internal::CaptureStderr();
  auto ok = New(at_bound, false, {});
  auto past = New(past_bound, false, {});
  // The device never reports an end, so New returns only if it stops reading by the number of
  // bytes it has taken.
  auto zero = New("/dev/zero", false, {});
  auto expanded = New(expands_past, false, {});
  ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->Config.InstanceName, "i");
  const std::string bound = std::to_string(kMaxConfigFileSize);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), "read " + past_bound + ": the file is longer than " + bound +
                                     " bytes, the limit of a configuration file");
  ASSERT_FALSE(zero.ok());
  EXPECT_THAT(zero.error().text(), HasSubstr("read /dev/zero: the file is longer than " + bound));
  ASSERT_FALSE(expanded.ok());
  EXPECT_THAT(expanded.error().text(),
              HasSubstr("longer than " + bound + " bytes once environment variables are expanded"));
}

TEST(New, AliasCyclesAndAliasBombsAreLoadingErrors) {
  // Each line refers ten times to the one before. a holds 10 items, b 100, and i would hold 10^9,
  // all from a few hundred bytes of text.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev = std::string("*") + static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [" + prev;
    for (int i = 0; i < 9; ++i) bomb += ", " + prev;
    bomb += "]\n";
  }
  // The first two texts contain a node that refers to itself, once directly and once below a list
  // item of proxies. The third has no cycle and must be refused for its expanded size alone.
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"z: &a [*a]\n", "While parsing config: line 1: an alias refers to a node that contains it"},
      {"instance_name: i\nproxies: &p\n  - listen: :0\n    more: *p\n", "alias cycle"},
      {bomb, "While parsing config: line "},
  };
  for (const auto& c : cases) {
    Loader l;
    auto r = l.Run(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.yaml;
  }
}

// Values of a neighbouring type are accepted: numbers and texts as booleans, texts as numbers, a
// comma-separated text as a list. A boolean cache stands for a size, 10000 for true and 0 for
// false. Keys match in any letter case, and a key without a value keeps its default, as listen
// does.
TEST(New, LenientConversions) {
  Loader l;
  struct Case {
    std::string yaml;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"cache: true", [](const Config& c) { EXPECT_EQ(c.Cache, 10000u); }},
      {"cache: \"true\"", [](const Config& c) { EXPECT_EQ(c.Cache, 10000u); }},
      {"cache: false", [](const Config& c) { EXPECT_EQ(c.Cache, 0u); }},
      {"cache: 5", [](const Config& c) { EXPECT_EQ(c.Cache, 5u); }},
      {"cache: \"42\"", [](const Config& c) { EXPECT_EQ(c.Cache, 42u); }},
      {"cache: 18446744073709551615", [](const Config& c) { EXPECT_EQ(c.Cache, UINT64_MAX); }},
      {"logging: \"true\"", [](const Config& c) { EXPECT_EQ(c.Logging, true); }},
      {"logging: 0", [](const Config& c) { EXPECT_EQ(c.Logging, false); }},
      {"logging: 1", [](const Config& c) { EXPECT_EQ(c.Logging, true); }},
      {"test_mode: \"F\"", [](const Config& c) { EXPECT_EQ(c.TestMode, false); }},
      {"test_mode:", [](const Config& c) { EXPECT_FALSE(c.TestMode.has_value()); }},
      {"project_keys: a,b",
       [](const Config& c) { EXPECT_THAT(c.ProjectKeys, ElementsAre("a", "b")); }},
      {"project_keys: [a, b, 3]",
       [](const Config& c) { EXPECT_THAT(c.ProjectKeys, ElementsAre("a", "b", "3")); }},
      {"project_keys: single",
       [](const Config& c) { EXPECT_THAT(c.ProjectKeys, ElementsAre("single")); }},
      {"project_keys: \"\"", [](const Config& c) { EXPECT_THAT(c.ProjectKeys, IsEmpty()); }},
      {"Listen: 0.0.0.0:1", [](const Config& c) { EXPECT_EQ(c.Listen, "0.0.0.0:1"); }},
      {"listen: 8080", [](const Config& c) { EXPECT_EQ(c.Listen, "8080"); }},
      {"listen:", [](const Config& c) { EXPECT_EQ(c.Listen, "127.0.0.1:10301"); }},
      {"proxies:\n  - LISTEN: \":8443\"\n    forward: http://b\n    project_key: p\n"
       "    tls_cert_file: c.pem\n    tls_key_file: k.pem\n    preserve_host: \"true\"\n"
       "    add_rule_ids_header: 1\n  - listen: /run/p.sock\n",
       [](const Config& c) {
         // Must be fatal: it leaves the lambda before the elements are indexed.
         ASSERT_EQ(c.Proxies.size(), 2u);
         EXPECT_EQ(c.Proxies[0].Listen, ":8443");
         EXPECT_EQ(c.Proxies[0].Forward, "http://b");
         EXPECT_EQ(c.Proxies[0].ProjectKey, "p");
         EXPECT_EQ(c.Proxies[0].CertFile, "c.pem");
         EXPECT_EQ(c.Proxies[0].KeyFile, "k.pem");
         EXPECT_TRUE(c.Proxies[0].PreserveHost);
         EXPECT_TRUE(c.Proxies[0].AddRuleIdsHeader);
         EXPECT_EQ(c.Proxies[1].Listen, "/run/p.sock");
         EXPECT_EQ(c.Proxies[1].Forward, "");
         EXPECT_FALSE(c.Proxies[1].PreserveHost);
       }},
  };
  for (const auto& c : cases) {
    // The fixed first lines keep the instance name and the data directory out of play, so that
    // only the setting under test varies.
    auto r = l.Run("instance_name: i\npersist: false\n" + c.yaml + "\n");
    ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error().text();
    c.check(r->Config);
  }
}

// ConfigString is built from the settings and not from the record. Keys are lower-cased at every
// depth and sorted, and defaults such as host and listen are filled in. Values stay as written:
// cache is true here while the record holds 10000, and the quoted "5" remains a text. The
// directory that does not exist raises no complaint because persist is false.
TEST(New, ConfigurationStringShowsSettingsAsWritten) {
  Loader l;
  auto r = l.Run(
      "Instance_Name: \"\"\n"
      "persist: false\n"
      "cache: true\n"
      "datadir: /nonexistent-parent/x\n"
      "Extra_Key: {Nested: [1, \"two\", 3.5, null]}\n"
      "quoted: \"5\"\n"
      "text: \"a\\\"b\\\\c\\n/é\\u0001\"\n"
      "log:\n  file:\n    level: error\n    path: " +
      (l.dir / "log.txt") + "\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ConfigString,
            "{\"cache\":true,\"datadir\":\"/nonexistent-parent/x\","
            "\"extra_key\":{\"nested\":[1,\"two\",3.5,null]},\"host\":\"" +
                std::string(kDefaultHost) +
                "\",\"instance_name\":\"\",\"listen\":\"127.0.0.1:10301\","
                "\"log\":{\"file\":{\"level\":\"error\",\"path\":\"" +
                (l.dir / "log.txt") +
                "\"}},\"metrics_server\":\"\",\"persist\":false,\"project_keys\":[],"
                "\"proxies\":[],\"quoted\":\"5\",\"text\":\"a\\\"b\\\\c\\n/é\\u0001\"}");
  // Derived values live only in the record.
  EXPECT_EQ(r->Config.Cache, 10000u);
  // The record got the host name, while the text above still shows the empty name.
  EXPECT_FALSE(r->Config.InstanceName.empty());
}

TEST(New, ConfigurationStringIsEmptyWhenNotRepresentable) {
  Loader l;
  // JSON has no form for infinity, so the text as a whole is given up while loading still
  // succeeds.
  auto r = l.Run("instance_name: i\npersist: false\nodd: .inf\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ConfigString, "");
}

TEST(New, UnusableDataDirectoryIsOneProblem) {
  Loader l;
  // Two levels are missing and only the last would be created, so the creation fails.
  auto r = l.Run("instance_name: i\npersist: true\ndatadir: " + l.dir.path() + "/no/such\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Problems, 1);
  // Persisting is switched off in the record only; the reported text further down keeps the true
  // from the file.
  EXPECT_FALSE(r->Config.Persist);
  EXPECT_THAT(l.err, HasSubstr("[server] The agent cannot use the data directory (" + l.dir.path() +
                               "/no/such), persisting rules is deactivated: "
                               "Could not create datadir " +
                               l.dir.path() + "/no/such. Error: "));
  EXPECT_THAT(r->ConfigString, HasSubstr("\"persist\":true"));
}

TEST(New, BothProblemsCount) {
  Loader l;
  auto r = l.Run("persist: true\ndatadir: " + l.dir.path() + "/no/such\n");
  ASSERT_TRUE(r.ok());
  // One for the missing instance name and one for the directory. Neither stops the loading or
  // hides the other.
  EXPECT_EQ(r->Problems, 2);
  EXPECT_TRUE(r->Config.Misconfigured);
}

TEST(New, UsableDataDirectoryIsCreatedPrivate) {
  Loader l;
  auto r = l.Run("instance_name: i\ndatadir: " + l.Data() + "\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Problems, 0);
  // The file does not mention persist, so this also shows that it is on by default.
  EXPECT_TRUE(r->Config.Persist);
  struct stat st {};
  ASSERT_EQ(::stat(l.Data().c_str(), &st), 0);
  // The mask removes the file type bits. What remains must grant access to the owner alone, as
  // rules are stored here.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(l.Data()));  // the probe file is gone
}

TEST(CreateDatadir, ErrorsEndInALineFeed) {
  TempDir dir;
  // The parent "a" does not exist, and CreateDatadir does not create parents.
  Status st = CreateDatadir(dir / "a/b");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(),
              HasSubstr("Could not create datadir " + (dir / "a/b") + ". Error: "));
  EXPECT_EQ(st.error().text().back(), '\n');

  // Root is not bound by permission bits and could write into the directory, so this part runs
  // only for other users.
  if (::geteuid() != 0) {
    std::filesystem::create_directory(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0500);
    st = CreateDatadir(dir / "ro");
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().text(), HasSubstr("Could not write into datadir " + (dir / "ro")));
  }
  dir.Write("file", "x");
  // The path exists, so the creation step lets it pass. The error comes from the attempt to write
  // a file below it.
  st = CreateDatadir(dir / "file");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("Could not write into datadir " + (dir / "file")));
}

TEST(New, AConfigurationThatCannotBeReportedIsAnErrorNotAnEmptyText) {
  Loader l;
  auto r = l.Run("instance_name: web-7\npersist: false\nodd: .inf\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ConfigString, "");
  // The configuration is usable, but the empty report counts as a problem so that it does not go
  // unnoticed.
  EXPECT_EQ(r->Problems, 1);
  EXPECT_THAT(l.err, HasSubstr("level=error msg=\"[server] The configuration cannot be reported to "
                               "the API, an empty one is sent instead: unsupported value: "));

  // The same key with a finite number is reported as usual and adds no problem, so the infinite
  // value was the cause above.
  auto fine = l.Run("instance_name: web-7\npersist: false\nodd: 1.5\n");
  ASSERT_TRUE(fine.ok());
  EXPECT_THAT(fine->ConfigString, HasSubstr("\"odd\":1.5"));
  EXPECT_EQ(fine->Problems, 0);
}

TEST(New, LoggerCarriesInstanceNameAndFileSection) {
  Loader l;
  auto r =
      l.Run("instance_name: web-7\npersist: false\nlog:\n  FILE:\n    Level: WARN\n    path: " +
            (l.dir / "logs/a.log") + "\n");
  ASSERT_TRUE(r.ok());
  ::testing::internal::CaptureStderr();
  // Below the WARN set in the file section, so it must not reach the file. Section name, key and
  // level are written in mixed case on purpose: all three are matched without regard to case.
  r->Config.Logger.Info("skip");
  r->Config.Logger.Warn("keep");
  // The file is read next, so lines still held by the logger have to be written out first.
  r->Config.Logger.Flush();
  ::testing::internal::GetCapturedStderr();
  std::string file = agent::testing::ReadFile(l.dir / "logs/a.log");
  EXPECT_THAT(file, HasSubstr("msg=keep instance_name=web-7\n"));
  EXPECT_THAT(file, Not(HasSubstr("skip")));
}

}  // namespace
}  // namespace agent::configuration
