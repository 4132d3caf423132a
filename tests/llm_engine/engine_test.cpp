#include "llm_engine/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "llm_engine/llama_api.hpp"
#include "tests/support/llm_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

std::string error_of(const fs::path& dir) {
  auto r = llm_rs::load_engine(dir);
  return r ? std::string("loaded") : r.error();
}

// The calls the stub libraries noted, one per line.
struct StubLog {
  TempDir dir;
  fs::path file = dir / "calls";
  StubLog() { setenv("MM_STUB_LOG", file.c_str(), 1); }
  ~StubLog() { unsetenv("MM_STUB_LOG"); }
  std::string text() const {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

struct LogVar {
  explicit LogVar(const char* value) {
    if (value)
      setenv("LLM_RS_LOG", value, 1);
    else
      unsetenv("LLM_RS_LOG");
  }
  ~LogVar() { unsetenv("LLM_RS_LOG"); }
};

TEST(EngineBinding, FindLibTriesThePlainThenTheVersionedName) {
  TempDir d;
  EXPECT_EQ(llm_rs::find_lib(d.path(), "ggml"), std::nullopt);
  testing_support::write_file(d / "libggml.so.0", "");
  EXPECT_EQ(llm_rs::find_lib(d.path(), "ggml"), d / "libggml.so.0");
  fs::create_directory(d / "libggml.so");  // any kind of entry counts
  EXPECT_EQ(llm_rs::find_lib(d.path(), "ggml"), d / "libggml.so");
}

TEST(EngineBinding, MissingAndBrokenLibrariesNameTheFileAndFolder) {
  TempDir d;
  EXPECT_EQ(error_of(d.path()), "libggml.so not found in " + d.path().string());
  fs::copy_file(llm_fixtures::stub_dir("big") / "libggml.so", d / "libggml.so");
  EXPECT_EQ(error_of(d.path()), "libllama.so not found in " + d.path().string());
  testing_support::write_file(d / "libllama.so", "not a library");
  std::string e = error_of(d.path());
  EXPECT_EQ(e.rfind("failed to load " + (d / "libllama.so").string() + ": ", 0), 0u) << e;
}

TEST(EngineBinding, ALibraryThatIsNoRegularFileIsRefusedWithoutWaiting) {
  TempDir d;
  fs::copy_file(llm_fixtures::stub_dir("big") / "libggml.so", d / "libggml.so");
  ASSERT_EQ(mkfifo((d / "libllama.so").c_str(), 0600), 0);
  llm_fixtures::FifoWatchdog guard(d / "libllama.so");
  EXPECT_EQ(error_of(d.path()),
            "failed to load " + (d / "libllama.so").string() + ": not a regular file");
  EXPECT_FALSE(guard.fired());
}

// ggml opens its back ends under the folder it is given: the folder's own bytes, not a readable
// copy of a name that is not UTF-8. The message shows the readable form.
TEST(EngineBinding, AFolderNameThatIsNotUtf8ReachesGgmlByItsOwnBytes) {
  StubLog log;
  LogVar var("");
  TempDir d;
  const fs::path dir = d / "caf\xE9";
  fs::create_directory(dir);
  for (const char* lib : {"libggml.so", "libggml-base.so", "libllama.so"})
    fs::create_symlink(llm_fixtures::stub_dir("big") / lib, dir / lib);
  EXPECT_EQ(error_of(dir), "the llama.cpp library in " + d.path().string() +
                               "/caf\uFFFD is not the build this program was made for");
  EXPECT_EQ(log.text(), "ggml ggml_backend_load_all_from_path " + dir.string() + "\n");
}

TEST(EngineBinding, AnEmptyFolderIsTheWorkingFolderNeverALibrarySearch) {
  TempDir d;
  fs::path was = fs::current_path();
  fs::current_path(d.path());
  std::string empty = error_of(""), relative = error_of("sub");
  fs::current_path(was);
  EXPECT_EQ(empty, "libggml.so not found in " + d.path().string());
  EXPECT_EQ(relative, "libggml.so not found in " + (d / "sub").string());
}

TEST(EngineBinding, AMissingFunctionFailsAfterTheBackEndsWereLoaded) {
  StubLog log;
  LogVar var("");
  fs::path dir = llm_fixtures::stub_dir("noseqrm");
  std::string e = error_of(dir);
  EXPECT_EQ(e.rfind("missing symbol llama_memory_seq_rm: ", 0), 0u) << e;
  EXPECT_EQ(log.text(), "ggml ggml_backend_load_all_from_path " + dir.string() + "\n");
}

TEST(EngineBinding, AnotherBuildsRecordsAreRefusedBeforeAnyByValueCall) {
  fs::path dir = llm_fixtures::stub_dir("big");
  EXPECT_EQ(error_of(dir), "the llama.cpp library in " + dir.string() +
                               " is not the build this program was made for");
}

TEST(EngineBinding, LogsAreSilencedOnlyWhileTheVariableIsUnset) {
  fs::path dir = llm_fixtures::stub_dir("big");
  {
    StubLog log;
    LogVar var(nullptr);
    (void)error_of(dir);
    EXPECT_EQ(log.text(),
              "llama llama_log_set\nggml-base ggml_log_set\nggml ggml_log_set\n"
              "ggml ggml_backend_load_all_from_path " +
                  dir.string() + "\n");
  }
  {
    StubLog log;
    LogVar var("");
    (void)error_of(dir);
    EXPECT_EQ(log.text(), "ggml ggml_backend_load_all_from_path " + dir.string() + "\n");
  }
}

TEST(LlamaEngine, TheRealBuildLoadsUnderVersionedNamesAndAgain) {
  SKIP_REAL_ENGINE_UNDER_TSAN();
  TempDir d;
  for (const auto& entry : fs::directory_iterator(llm_fixtures::engine_dir())) {
    std::string name = entry.path().filename().string();
    if (name == "libggml.so" || name == "libllama.so") name += ".0";
    fs::create_symlink(entry.path(), d / name);
  }
  auto first = llm_rs::load_engine(d.path());
  ASSERT_TRUE(first) << first.error();
  auto second = llm_rs::load_engine(llm_fixtures::engine_dir());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->llama_memory_seq_rm, nullptr);
  EXPECT_EQ((*first)->llama_decode, (*second)->llama_decode);  // one image of the library
}

}  // namespace
