// The X11 tests' world: one private Xvfb for the test binary (started with -displayfd, so no
// display number is guessed), DISPLAY pointing at it before any thread starts, a private session
// bus with a StatusNotifierWatcher, a GTK main loop on
// a thread of its own (the clipboard's main thread), and helpers for child processes (the GTK
// text receiver, xdotool, xclip). Every child is ended by its pid.
#pragma once

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_child.hpp"

extern char** environ;

namespace x11_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process ended (SIGTERM, then waited for) when the object goes. It also ends with the
// test process however that ends (a sanitizer's report ends it without destructors), and its
// output goes nowhere: a server left holding the test runner's output pipe would make the runner
// wait for its time-out.
class Child {
 public:
  Child() = default;
  explicit Child(std::vector<std::string> argv, int dup_to_3 = -1) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      testing_support::detach_server_child(parent);
      if (dup_to_3 >= 0) dup2(dup_to_3, 3);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts `Xvfb :N` with `extra` arguments; returns the display name (":N") or "" on failure.
inline std::string start_xvfb(Child& server, const std::vector<std::string>& extra = {}) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten",
                                   "tcp",  "-screen",    "0", "1280x800x24"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  server = Child(argv, fds[1]);
  close(fds[1]);
  std::string num;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  close(fds[0]);
  return num.empty() ? "" : ":" + num;
}

// Output of a shell command (stdout only).
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `fn` on the GTK thread, in the order posted. The tasks wait in a queue of ours that a
// source made on the GTK thread runs: with `g_idle_add` GLib would allocate a source on the
// posting thread and free it on the GTK thread, ordered by GLib's own locks, which a race checker
// cannot see.
struct GtkTasks {
  std::mutex mu;
  std::deque<std::function<void()>> queue;  // guarded by `mu`
};
inline GtkTasks& gtk_tasks() {
  static GtkTasks tasks;
  return tasks;
}
inline void post_gtk(std::function<void()> fn) {
  {
    std::lock_guard lk(gtk_tasks().mu);
    gtk_tasks().queue.push_back(std::move(fn));
  }
  g_main_context_wakeup(nullptr);
}
// On the GTK thread, before its loop runs.
inline void run_posted_tasks_here() {
  static GSourceFuncs funcs = {[](GSource*, gint* timeout) -> gboolean {
                                 *timeout = -1;
                                 std::lock_guard lk(gtk_tasks().mu);
                                 return !gtk_tasks().queue.empty();
                               },
                               [](GSource*) -> gboolean {
                                 std::lock_guard lk(gtk_tasks().mu);
                                 return !gtk_tasks().queue.empty();
                               },
                               [](GSource*, GSourceFunc, gpointer) -> gboolean {
                                 for (;;) {
                                   std::function<void()> task;
                                   {
                                     std::lock_guard lk(gtk_tasks().mu);
                                     if (gtk_tasks().queue.empty()) break;
                                     task = std::move(gtk_tasks().queue.front());
                                     gtk_tasks().queue.pop_front();
                                   }
                                   task();
                                 }
                                 return G_SOURCE_CONTINUE;
                               },
                               nullptr,
                               nullptr,
                               nullptr};
  GSource* source = g_source_new(&funcs, sizeof(GSource));
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = start_xvfb(server_);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on the private session bus
    // A private session bus with a StatusNotifierWatcher, for the status-bar icon.
    char tmpl[] = "/tmp/mm-bus-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    bus_dir_ = tmpl;
    const std::string address = "unix:path=" + (bus_dir_ / "bus").string();
    bus_ = Child({"dbus-daemon", "--session", "--nofork", "--address=" + address});
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !fs::exists(bus_dir_ / "bus") && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", bus_dir_.c_str(), 1);
    watcher_ = Child({"status-notifier-watcher"});
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;) {
      if (run("gdbus call --session --dest org.freedesktop.DBus --object-path "
              "/org/freedesktop/DBus "
              "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher "
              "2>/dev/null")
              .find("true") != std::string::npos)
        break;
      std::this_thread::sleep_for(20ms);
    }
    std::promise<void> ready;
    gtk_ = std::thread([&ready] {
      gtk_init(nullptr, nullptr);
      run_posted_tasks_here();
      ready.set_value();
      gtk_main();
    });
    ready.get_future().wait();
  }
  void TearDown() override {
    post_gtk([] { gtk_main_quit(); });
    gtk_.join();
    watcher_.stop();
    bus_.stop();
    server_.stop();
    std::error_code ec;
    fs::remove_all(bus_dir_, ec);
  }
  static const std::string& display() { return display_; }

 private:
  Child server_, bus_, watcher_;
  fs::path bus_dir_;
  static inline std::string display_;
  std::thread gtk_;
};

// One X server and one GTK thread for the whole binary, whichever test files it holds.
inline ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

// The GTK text receiver, focused and ready, writing its text to `out`.
struct Receiver {
  fs::path out;
  Child child;
  Receiver(const fs::path& dir, std::vector<std::string> flags = {}) : out(dir / "received.txt") {
    fs::remove(out);
    fs::remove(out.string() + ".ready");
    std::vector<std::string> argv = {MM_BINARY_DIR "/bin/text_receiver", out.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child = Child(argv);
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !fs::exists(out.string() + ".ready") && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
  }
  bool ready() const { return fs::exists(out.string() + ".ready"); }
  std::string text() const { return read_file(out); }
  // Waits until the text equals `want` (or `timeout` passes); returns the last text seen.
  std::string wait_for(const std::string& want, std::chrono::milliseconds timeout = 60s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string t = text();
    while (t != want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      t = text();
    }
    return t;
  }
};

}  // namespace x11_test
