#include "platform/module.hpp"

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The C maths library this program already has loaded: a real shared object on every machine.
fs::path libm_path() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cos)), &info), 0);
  return fs::canonical(info.dli_fname);
}

// The stub module's folders: one of this build, one of another build (same file, libmm_stub.so).
const fs::path kThisBuild = MM_BINARY_DIR "/test-modules/this-build";
const fs::path kOtherBuild = MM_BINARY_DIR "/test-modules/other-build";

std::string another_build(const std::string& file) {
  return file +
         " is from another build of Murmurline (it was updated or rebuilt while Murmurline was "
         "running): restart Murmurline";
}

}  // namespace

TEST(Module, OpenReportsTheFileAndTheLoadersReason) {
  TempDir dir;
  write_file(dir.path() / "libnot-elf.so", "not a shared object");
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {dir.path() / "libmissing.so", "No such file"},
      {dir.path() / "libnot-elf.so", "libnot-elf.so"},
      {"libm.so.6", "the path is not absolute"},  // never searched for
  };
  for (const auto& c : cases) {
    auto m = platform::Module::open(c.path);
    ASSERT_FALSE(m) << c.path;
    EXPECT_TRUE(m.error().starts_with("failed to load " + c.path.string() + ": ")) << m.error();
    EXPECT_THAT(m.error(), HasSubstr(c.expected));
  }
}

TEST(Module, MissingSymbolNamesIt) {
  auto m = platform::Module::open(libm_path());
  ASSERT_TRUE(m) << m.error();
  auto cos_fn = m->symbol("cos");
  ASSERT_TRUE(cos_fn) << cos_fn.error();
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*cos_fn)(0.0), 1.0);
  auto missing = m->symbol("mm_no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing symbol mm_no_such_function: "))
      << missing.error();
}

TEST(Module, OpenModuleTakesTheFirstFolderThatHasTheFile) {
  TempDir empty;
  const fs::path libm = libm_path();
  const std::vector<fs::path> dirs{empty.path(), libm.parent_path()};
  auto found = platform::open_module(libm.filename().string(), dirs);
  ASSERT_TRUE(found) << found.error();

  auto missing = platform::open_module("libmm_nothing.so", dirs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "libmm_nothing.so not found in " + empty.path().string() + ", " +
                                 libm.parent_path().string());
}

TEST(Module, ModuleFoldersAreBesideTheProgram) {
  const auto dirs = platform::module_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(dirs[0], bin.parent_path() / "lib");
  EXPECT_EQ(dirs[1], bin.parent_path() / "lib" / "murmurline");
}

TEST(LazyModule, FailureIsAClearErrorAndStaysTheSame) {
  TempDir empty;
  const fs::path libm = libm_path();
  static constexpr const char* kMissing[] = {"mm_stub_answer", "mm_no_such_function"};
  struct Case {
    std::string file;
    std::vector<fs::path> dirs;
    std::string reason;
  } cases[] = {
      {"libmm_absent.so", {empty.path()}, "libmm_absent.so not found in " + empty.path().string()},
      {"libmm_stub.so", {kThisBuild}, "missing symbol mm_no_such_function: "},
      // A module left by another build (an upgrade or rebuild while the program ran) is refused
      // before any of its symbols is looked up, and so is a library that carries no stamp.
      {"libmm_stub.so", {kOtherBuild, kThisBuild}, another_build("libmm_stub.so")},
      {libm.filename().string(), {libm.parent_path()}, another_build(libm.filename().string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    platform::LazyModule m("the test library", c.file, kMissing);
    auto first = m.load_from(c.dirs);
    ASSERT_FALSE(first) << c.file;
    EXPECT_TRUE(first.error().starts_with("the test library could not be loaded: " + c.reason))
        << first.error();
    // Once failed, it stays failed with the same text, wherever it is asked for again.
    auto again = m.load_from(std::vector<fs::path>{kThisBuild});
    EXPECT_EQ(again, first);
    EXPECT_EQ(m.load(), first);
  }
}

TEST(LazyModule, LoadedSymbolsAreTheModules) {
  static constexpr const char* kSymbols[] = {"mm_stub_answer", "mm_stub_half"};
  platform::LazyModule m("the test library", "libmm_stub.so", kSymbols);
  const std::vector<fs::path> dirs{kThisBuild, kOtherBuild};
  auto loaded = m.load_from(dirs);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(m.load());  // already loaded: the program's own folders are not searched
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(m.symbol(1))(9.0), 4.5);
  EXPECT_EQ(reinterpret_cast<int (*)()>(m.symbol(0))(), 42);
}

TEST(LazyModuleDeathTest, ForwardingIntoAModuleThatFailedAborts) {
  static constexpr const char* kSymbols[] = {"cos"};
  EXPECT_DEATH(
      {
        platform::LazyModule m("the test library", "libmm_absent.so", kSymbols);
        (void)m.load_from(std::vector<fs::path>{});
        m.symbol(0);
      },
      "the test library is not available: the test library could not be loaded");
}
