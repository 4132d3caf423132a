// The dictation benchmark's hands on X11 (bench/dictation_bench.py runs it; not a benchmark on
// its own): the injector's typing and pasting into the focused window, timed from inside.
//   dictation_inject_probe type FILE     types FILE (UTF-8) with x11::Keyboard; prints
//                                        {"ms": wall time of the type call}
//   dictation_inject_probe paste TEXT N  N pastes of TEXT through the X11 injector (GTK clipboard,
//                                        main loop on this thread, injector on a worker as in the
//                                        program), the clipboard given to xclip with "old text"
//                                        before each; prints one JSON line per paste
// A paste's times are counted from the moment the dictated text was put on the clipboard; the
// key stroke follows that after the injector's fixed 30 ms.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "x11/gtk_clipboard.hpp"
#include "x11/injector.hpp"
#include "x11/keyboard.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void post_gtk(std::function<void()> fn) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)));
}

// The GTK clipboard with the time of each offer and of the first request served for it noted.
class TimedClipboard : public platform::Clipboard {
 public:
  TimedClipboard() : inner_(std::make_shared<x11::GtkClipboardText>(post_gtk)) {}
  ~TimedClipboard() override { join(); }

  Result<std::optional<std::string>> read_text(std::chrono::milliseconds timeout) override {
    auto text = inner_->read_text(timeout);
    std::lock_guard lk(mu_);
    read_done_ = Clock::now();
    return text;
  }

  Result<std::shared_ptr<platform::ClipboardOffer>> offer_text(
      std::string text, std::optional<std::string> put_back) override {
    const auto asked = Clock::now();
    auto offer = inner_->offer_text(std::move(text), std::move(put_back));
    std::lock_guard lk(mu_);
    offers_.push_back(asked);
    if (offer && offers_.size() == 1) {
      offered_ = Clock::now();
      waiter_ = std::thread([this, o = *offer] {
        if (o->wait_served(0, std::chrono::seconds(3))) {
          std::lock_guard lk2(mu_);
          served_ = Clock::now();
        }
      });
    }
    return offer;
  }

  void restore_text(std::shared_ptr<platform::ClipboardOffer> current, std::string text) override {
    {
      std::lock_guard lk(mu_);
      offers_.push_back(Clock::now());
    }
    inner_->restore_text(std::move(current), std::move(text));
  }

  void reset() {
    join();
    std::lock_guard lk(mu_);
    offers_.clear();
    read_done_.reset();
    offered_.reset();
    served_.reset();
  }
  void join() {
    if (waiter_.joinable()) waiter_.join();
  }

  std::mutex mu_;  // leaf
  std::vector<Clock::time_point> offers_;
  std::optional<Clock::time_point> read_done_, offered_, served_;

 private:
  std::shared_ptr<x11::GtkClipboardText> inner_;
  std::thread waiter_;
};

int type_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto kb = x11::Keyboard::open();
  if (!kb) {
    fmt::print(stderr, "{}\n", kb.error());
    return 1;
  }
  const auto t0 = Clock::now();
  auto st = kb->type(ss.str());
  const auto t1 = Clock::now();
  if (!st) {
    fmt::print(stderr, "typing failed: {}\n", st.error());
    return 1;
  }
  fmt::print("{{\"ms\": {:.1f}}}\n", ms_since(t0, t1));
  return 0;
}

int paste_runs(int argc, char** argv, std::string text, int runs) {
  gtk_init(&argc, &argv);
  int code = 0;
  std::thread worker([&] {
    auto clip = std::make_shared<TimedClipboard>();
    for (int i = 0; i < runs && code == 0; ++i) {
      // Another application owns the user's text, as on a desktop.
      if (std::system("printf 'old text' | xclip -selection clipboard -i >/dev/null 2>&1") != 0) {
        code = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      clip->reset();
      auto inj = x11::make_injector(true, clip);
      if (!inj) {
        fmt::print(stderr, "{}\n", inj.error());
        code = 1;
        break;
      }
      (void)(*inj)->push(text);
      const auto t0 = Clock::now();
      auto st = (*inj)->boundary();
      const auto t1 = Clock::now();
      clip->join();
      std::optional<Clock::time_point> read_old;
      {
        std::lock_guard lk(clip->mu_);
        read_old = clip->read_done_;
      }
      // The user's text must be back (we own it again, so this reads it in-process).
      auto now_text = clip->read_text(std::chrono::milliseconds(500));
      const bool back = now_text && *now_text == "old text";
      std::lock_guard lk(clip->mu_);
      const auto from = clip->offered_.value_or(t0);
      auto rel = [&](const std::optional<Clock::time_point>& t) {
        return t ? fmt::format("{:.1f}", ms_since(from, *t)) : std::string("null");
      };
      const std::optional<Clock::time_point> restored =
          clip->offers_.size() > 1 ? std::optional(clip->offers_[1]) : std::nullopt;
      fmt::print(
          "{{\"ok\": {}, \"back\": {}, \"read_old\": {:.1f}, \"served\": {}, \"restored\": {}, "
          "\"total\": "
          "{:.1f}}}\n",
          st ? "true" : "false", back ? "true" : "false", read_old ? ms_since(t0, *read_old) : -1.0,
          rel(clip->served_), rel(restored), ms_since(t0, t1));
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    post_gtk([] { gtk_main_quit(); });
  });
  gtk_main();
  worker.join();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "type" && argc == 3) return type_file(argv[2]);
  if (mode == "paste" && argc == 4) return paste_runs(argc, argv, argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s type FILE | paste TEXT RUNS\n", argv[0]);
  return 2;
}
