/*
 * Checks a log output that filters entries by level and appends them to a file, using real files
 * in temporary directories. The file is opened by path for each entry, which is what lets log
 * rotation work without a signal or restart, and a failed open is reported on stderr instead of
 * stopping the caller.
 */
#include "agent/logger/file_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/tests/support/temp_dir.h"

namespace agent::logger {
namespace {

using ::testing::HasSubstr;

TEST(FileOutput, CreatesParentsAndReopensPerEntry) {
  agent::testing::TempDir dir;
  std::string path = dir / "a/b/c/agent.log";
  FileOutput out(path, Level::kInfo);
  out.Write(Level::kInfo, "first\n");
  EXPECT_EQ(agent::testing::ReadFile(path), "first\n");

  // Rotation: the file is moved away; the next entry goes to a new file at the path.
  std::filesystem::rename(path, dir / "rotated.log");
  out.Write(Level::kError, "second\n");
  // A descriptor kept open would have followed the renamed file, and this entry would be in
  // rotated.log.
  EXPECT_EQ(agent::testing::ReadFile(path), "second\n");
  EXPECT_EQ(agent::testing::ReadFile(dir / "rotated.log"), "first\n");

  out.Write(Level::kWarn, "third\n");
  // Reopening has to append: truncating would leave only "third".
  EXPECT_EQ(agent::testing::ReadFile(path), "second\nthird\n");
}

TEST(FileOutput, FiltersByItsOwnLevel) {
  agent::testing::TempDir dir;
  FileOutput out(dir / "x.log", Level::kError);
  out.Write(Level::kWarn, "warn\n");
  out.Write(Level::kFatal, "fatal\n");
  out.Write(Level::kError, "error\n");
  // The level is a minimum severity: kFatal ranks above kError and passes, while kWarn is dropped.
  EXPECT_EQ(agent::testing::ReadFile(dir / "x.log"), "fatal\nerror\n");
}

TEST(FileOutput, FilePermissionsFollowTheUmask) {
  agent::testing::TempDir dir;
  // Pinned so that the modes are predictable: 0666 & ~022 = 0644 for the file and 0777 & ~022 =
  // 0755 for the created parent directory.
  mode_t old = ::umask(022);
  FileOutput(dir / "d/p.log", Level::kInfo).Write(Level::kInfo, "x\n");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "d/p.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(FileOutput, UnopenableFileReportsOnStderrAndGoesOn) {
  agent::testing::TempDir dir;
  // A directory where the file should be makes every open fail.
  std::filesystem::create_directories(dir / "blocked.log");
  FileOutput out(dir / "blocked.log", Level::kInfo);
  ::testing::internal::CaptureStderr();
  // Capturing began after construction, so the message tested below comes from this write. The
  // entry is lost, but the call returns normally.
  out.Write(Level::kInfo, "lost\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("failed to open logfile: " + (dir / "blocked.log")));
  EXPECT_THAT(err, HasSubstr("Is a directory"));
}

}  // namespace
}  // namespace agent::logger
