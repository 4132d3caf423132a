#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/panic.hpp"
#include "telemetry/crash.hpp"
#include "telemetry/scrub.hpp"
#include "telemetry/telemetry.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/telemetry/test_server.hpp"

extern char** environ;

namespace {

using telemetry::CrashReport;
using telemetry::Telemetry;
using telemetry_test::EnvGuard;
using telemetry_test::TestServer;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Masking uses only the four variables below; each case sets all of them.
struct ScrubCase {
  const char* name;
  const char* home;
  const char* user;
  const char* userprofile;
  const char* username;
  std::string in;
  std::string out;
};

TEST(Scrub, MasksHomeFolderAndUserName) {
  const ScrubCase cases[] = {
      {"home and user", "/home/owner", "owner", nullptr, nullptr,
       "open /home/owner/a.wav and /srv/owner/b (owner)", "open ~/a.wav and /srv/~/b (owner)"},
      {"two-letter user kept", "/home/ow", "ow", nullptr, nullptr, "/home/ow/x /srv/ow/y",
       "~/x /srv/ow/y"},
      {"short home kept", "/", "someone", nullptr, nullptr, "/a/someone/b", "/a/~/b"},
      {"windows profile both ways", nullptr, nullptr, "C:\\Users\\owner", "owner",
       "C:\\Users\\owner\\f C:/Users/owner/g D:\\owner\\h", "~\\f ~/g D:\\~\\h"},
      {"profile before home", "/home/owner/sub", nullptr, "/home/owner", nullptr,
       "/home/owner/sub/x", "~/sub/x"},
      {"non-overlapping left to right", nullptr, "aaa", nullptr, nullptr, "/aaa/aaa/aaa/",
       "/~/aaa/~/"},
      {"case-sensitive", "/home/Owner", nullptr, nullptr, nullptr, "/home/owner/x",
       "/home/owner/x"},
      {"invalid utf-8 skipped", "/home/\xff\xfe", nullptr, nullptr, nullptr, "/home/\xff\xfe/x",
       "/home/\xff\xfe/x"},
      {"nothing set", nullptr, nullptr, nullptr, nullptr, "/home/owner/x", "/home/owner/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("USER", c.user);
    env.set("USERPROFILE", c.userprofile);
    env.set("USERNAME", c.username);
    EXPECT_EQ(telemetry::scrub(c.in), c.out);
  }
}

TEST(CrashReport, MessageAndBacktraceAreCutAtCharacterBoundaries) {
  EnvGuard env;
  env.set("HOME", nullptr);
  env.set("USER", nullptr);
  env.set("USERPROFILE", nullptr);
  env.set("USERNAME", nullptr);
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string text;
    size_t cap;
    size_t expected;
  };
  const Case cases[] = {
      {std::string(2500, 'a'), 2000, 2000},
      {std::string(1999, 'a') + e_acute + "tail", 2000, 1999},
      {std::string(1998, 'a') + e_acute + "tail", 2000, 2000},
      {std::string(1998, 'a') + "\xe2\x82\xac" + "x", 2000, 1998},  // euro sign straddles
      {std::string(7999, 'b') + "\xf0\x9f\x8e\xa4", 8000, 7999},
      {std::string(9000, 'b'), 8000, 8000},
      {"short", 2000, 5},
  };
  for (const auto& c : cases) {
    rt::PanicInfo info{c.text, "f.cpp:1:2", "worker", c.text};
    CrashReport r = telemetry::make_report(info);
    if (c.cap == 2000) {
      EXPECT_EQ(r.message, c.text.substr(0, c.expected));
    } else {
      EXPECT_EQ(r.backtrace, c.text.substr(0, c.expected));
    }
  }
}

TEST(CrashReport, MessageIsThePayloadTextOrSaysThereIsNone) {
  auto report_for = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return telemetry::make_report(rt::describe_current_exception()).message;
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(report_for([] { throw 42; }), "non-string panic payload");
  EXPECT_EQ(report_for([] { throw std::string("owned text"); }), "owned text");
  EXPECT_EQ(report_for([] { throw "borrowed text"; }), "borrowed text");
  EXPECT_EQ(report_for([] { rt::panic("from panic"); }), "from panic");
  EXPECT_EQ(report_for([] { throw std::runtime_error("from what"); }), "from what");
}

TEST(CrashReport, StoredInRecordOrderAndReadBackStrictly) {
  CrashReport r{"m", "l", "t", "b"};
  EXPECT_EQ(telemetry::report_json(r),
            R"({"message":"m","location":"l","thread":"t","backtrace":"b"})");
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"( {"backtrace":"b","thread":"t","location":"l","message":"m","extra":1} )", true},
      {R"({"message":"m","location":"l","thread":"t"})", false},
      {R"({"message":"m","location":"l","thread":"t","backtrace":7})", false},
      {R"({"message":"m","loc)", false},
      {R"({"message":"m","location":"l","thread":"t","backtrace":"b"} x)", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = telemetry::parse_report(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    if (p) {
      EXPECT_EQ(telemetry::report_json(*p), telemetry::report_json(r));
    }
  }
}

// ---- A real panic in a child process, and its upload by the next start. -----------------------

// Runs only as the child of the tests below: it starts telemetry in a fresh process (so the crash
// folder is this test's), panics as the mode says, and ends without any clean-up, like the app.
TEST(CrashChild, Run) {
  const char* mode_env = std::getenv("MM_CRASH_CHILD");
  if (!mode_env) GTEST_SKIP() << "runs only as the child of a crash test";
  const std::string mode = mode_env;
  const std::string home = std::getenv("HOME");
  const std::string user = std::getenv("USER");
  if (mode == "main") rt::install_terminate_handler();
  Telemetry t = Telemetry::start(std::getenv("MM_CRASH_DIR"), "murmurline", "0.10.0", true);
  if (mode == "thread") {
    rt::spawn("transcriber", [&] {
      rt::panic(fmt::format("cannot read {}/Recordings/a.wav (/srv/{}/b)", home, user));
    }).join();
    rt::spawn("second", [] { rt::panic("second panic"); }).join();
  } else if (mode == "main") {
    try {
      throw std::runtime_error("main broke");
    } catch (...) {
      std::terminate();
    }
  } else if (mode == "off") {
    t.set_analytics(false);
    rt::spawn("transcriber", [] { rt::panic("not recorded"); }).join();
  } else if (mode == "int") {
    rt::spawn("", [] { throw 42; }).join();
  } else if (mode == "fatal") {
    // A start-up step that fails after telemetry started ends the program as the shells do.
    rt::run_crash_hook_for_fatal("Failed to setup app: could not create the status-bar icon");
    std::_Exit(101);
  }
  std::_Exit(0);
}

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

// Runs the child with HOME, USER and the crash folder set; returns its wait status.
int run_child(const std::string& mode, const fs::path& dir, const std::string& home,
              const std::string& user) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    for (const char* drop : {"HOME=", "USER=", "USERPROFILE=", "USERNAME=", "BROOKVALE_API_BASE=",
                             "GTEST_", "MM_CRASH_"})
      if (kv.rfind(drop, 0) == 0) goto skip;
    env_strings.emplace_back(kv);
  skip:;
  }
  env_strings.push_back("HOME=" + home);
  env_strings.push_back("USER=" + user);
  env_strings.push_back("MM_CRASH_CHILD=" + mode);
  env_strings.push_back("MM_CRASH_DIR=" + dir.string());
  env_strings.push_back("BROOKVALE_API_BASE=" + telemetry_test::refused_base());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = self_exe().string();
  std::string filter = "--gtest_filter=CrashChild.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's own panic line and test output would only clutter this test's log.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// One start and shutdown of telemetry in this process against `base`.
void start_and_close(const fs::path& dir, const std::string& base, const std::string& version) {
  EnvGuard env;
  env.set("BROOKVALE_API_BASE", base.c_str());
  telemetry::Options o;
  o.close_wait = std::chrono::milliseconds(0);
  std::thread worker;
  Telemetry t = Telemetry::start(dir, "murmurline", version, true, o, &worker);
  t.close();
  worker.join();
}

std::vector<telemetry_test::Request> crash_requests(TestServer& server) {
  std::vector<telemetry_test::Request> out;
  for (auto& r : server.requests())
    if (r.path == "/api/crash") out.push_back(r);
  return out;
}

TEST(CrashFile, PanicInNamedThreadIsStoredOnceScrubbedAndSentByTheNextStart) {
  TempDir dir;
  // HOME is the build tree, so the program's own path in the backtrace must be masked too.
  const std::string home = self_exe().parent_path().parent_path().string();
  const std::string user = "tester";
  int status = run_child("thread", dir.path(), home, user);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const fs::path file = dir / "crash-pending.json";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = read_file(file);
  EXPECT_EQ(
      stored.rfind(R"x({"message":"cannot read ~/Recordings/a.wav (/srv/~/b)","location":")x", 0),
      0u)
      << stored;
  auto report = telemetry::parse_report(stored);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->thread, "transcriber");
  EXPECT_NE(report->location.find("tests/telemetry/crash_test.cpp:"), std::string::npos);
  EXPECT_EQ(report->location.find(MM_SOURCE_DIR), std::string::npos);
  EXPECT_FALSE(report->backtrace.empty());
  EXPECT_EQ(report->backtrace.find(home), std::string::npos);
  EXPECT_EQ(stored.find(home), std::string::npos);
  EXPECT_EQ(stored.find("second panic"), std::string::npos);

  // No answer: the report stays for the start after.
  start_and_close(dir.path(), telemetry_test::refused_base(), "0.10.0");
  ASSERT_EQ(read_file(file), stored);

  TestServer server;
  server.script({{500, false}});  // any answer counts as delivered
  start_and_close(dir.path(), server.base(), "0.11.0");
  EXPECT_FALSE(fs::exists(file));
  start_and_close(dir.path(), server.base(), "0.11.0");
  auto sent = crash_requests(server);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content_type, "application/json");
  const std::string id = read_file(dir / "telemetry-id");
  json expected = {{"app", "murmurline"},
                   {"backtrace", report->backtrace},
                   {"installId", id},
                   {"location", report->location},
                   {"message", report->message},
                   {"os", "linux"},
                   {"thread", "transcriber"},
                   {"version", "0.11.0"}};
  EXPECT_EQ(sent[0].body, dump_compact(expected));
}

TEST(CrashFile, ThreadNamesAndPayloadsOfOtherPanics) {
  struct Case {
    const char* mode;
    bool exits_101;
    const char* thread;
    const char* message;
  };
  const Case cases[] = {
      {"main", true, "main", "main broke"},
      {"int", false, "unnamed", "non-string panic payload"},
      {"off", false, nullptr, nullptr},
      {"fatal", true, "main", "Failed to setup app: could not create the status-bar icon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    int status = run_child(c.mode, dir.path(), "/home/tester", "tester");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exits_101 ? 101 : 0);
    const fs::path file = dir / "crash-pending.json";
    if (!c.thread) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    auto report = telemetry::parse_report(read_file(file));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->thread, c.thread);
    EXPECT_EQ(report->message, c.message);
  }
}

TEST(CrashFile, UploadSendsOnlyWellFormedSmallReportsScrubbedAgain) {
  EnvGuard env;
  env.set("HOME", "/home/tester");
  env.set("USER", "tester");
  env.set("USERPROFILE", nullptr);
  env.set("USERNAME", nullptr);
  const std::string big_field(200 * 1024, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> sent_message;  // nullopt: no request
  };
  const Case cases[] = {
      {"well formed", R"({"message":"m","location":"l","thread":"t","backtrace":"b"})", "m"},
      {"half written", R"({"message":"m","location":"l","thr)", std::nullopt},
      {"missing key", R"({"message":"m","location":"l","thread":"t"})", std::nullopt},
      {"too large",
       R"({"message":"m","location":"l","thread":"t","backtrace":")" + big_field + "\"}",
       std::nullopt},
      {"written by hand",
       R"({"message":"/home/tester/x","location":"/home/tester/y.cpp:1:2",)"
       R"("thread":"t","backtrace":"/srv/tester/z"})",
       "~/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "crash-pending.json", c.content);
    TestServer server;
    start_and_close(dir.path(), server.base(), "0.10.0");
    EXPECT_FALSE(fs::exists(dir / "crash-pending.json"));
    auto sent = crash_requests(server);
    ASSERT_EQ(sent.size(), c.sent_message ? 1u : 0u);
    if (!c.sent_message) continue;
    json body = json::parse(sent[0].body);
    EXPECT_EQ(body["message"], *c.sent_message);
    EXPECT_EQ(body["location"].get<std::string>().find("/home/tester"), std::string::npos);
    EXPECT_EQ(body["backtrace"].get<std::string>().find("tester"), std::string::npos);
  }
}

}  // namespace
