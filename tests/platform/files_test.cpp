#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace files = platform::files;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Everything in `dir` but `keep`: a whole-file write must leave no temporary file behind.
std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(Files, WriteWholeReplacesTheFileWithEitherTempNaming) {
  struct Case {
    files::WriteOptions options;
    mode_t mode;  // as created under the mask set below
  } cases[] = {
      {{}, 0644},
      {{.sync = true}, 0644},
      {{.mode = 0600, .temp = files::TempName::PerThread}, 0600},
  };
  mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    TempDir dir;
    fs::path target = dir / "f.json";
    write_file(target, "old contents that are longer");
    ASSERT_TRUE(files::write_whole(target, "new", c.options));
    EXPECT_EQ(read_file(target), "new");
    // A second write through the same temporary name (per thread) still works.
    ASSERT_TRUE(files::write_whole(target, "newer", c.options));
    EXPECT_EQ(read_file(target), "newer");
    EXPECT_EQ(others(dir.path(), "f.json"), std::vector<std::string>{});
    fs::remove(target);
    ASSERT_TRUE(files::write_whole(target, "", c.options));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(st.st_size, 0);
  }
  ::umask(old_mask);
}

TEST(Files, WriteWholeFailsWithTheOsTextAndLeavesNothing) {
  TempDir dir;
  auto st = files::write_whole(dir / "missing/f.json", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No such file or directory");

  // The rename fails onto a folder: the folder stays and the temporary file is gone.
  fs::create_directories(dir / "taken/inner");
  for (auto temp : {files::TempName::PerCall, files::TempName::PerThread}) {
    st = files::write_whole(dir / "taken", "x", {.temp = temp});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), platform::os_error(EISDIR));
    EXPECT_TRUE(fs::is_directory(dir / "taken/inner"));
    EXPECT_EQ(others(dir.path(), "taken"), std::vector<std::string>{});
  }
}

TEST(Files, WriteWholeNeverFollowsALinkAtTheTemporaryName) {
  TempDir dir;
  write_file(dir / "victim", "keep");
  // The per-thread name is predictable; a link planted there must not redirect the write.
  fs::path planted = dir / "f.json";
  planted += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  fs::create_symlink(dir / "victim", planted);
  auto st = files::write_whole(dir / "f.json", "x", {.temp = files::TempName::PerThread});
  EXPECT_FALSE(st);
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir / "f.json"));
}

TEST(Files, ReadWholeHonoursTheCap) {
  TempDir dir;
  std::string big(200000, 'a');  // several reads
  write_file(dir / "big", big);
  EXPECT_EQ(files::read_whole(dir / "big"), big);
  EXPECT_EQ(files::read_whole(dir / "big", big.size()), big);
  auto over = files::read_whole(dir / "big", big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), EFBIG);

  auto missing = files::read_whole(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(Files, OsErrorTexts) {
  EXPECT_EQ(platform::os_error(ENOENT), "No such file or directory");
  EXPECT_EQ(platform::os_error(std::make_error_code(std::errc::is_a_directory)), "Is a directory");
  EXPECT_EQ(platform::os_error_numbered(EEXIST), "File exists (os error 17)");
}
