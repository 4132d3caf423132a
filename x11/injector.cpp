#include "x11/injector.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/utf8.hpp"
#include "x11/gtk_clipboard.hpp"
#include "x11/keyboard.hpp"

namespace x11 {

namespace {

constexpr std::string_view kTypingFailed =
    "Couldn't type into the active window. It may be blocking simulated typing. Try the Pasting "
    "option on the Dictate tab.";
constexpr std::string_view kClipboardUnavailable =
    "Couldn't paste the dictated text: the clipboard is not available.";
constexpr std::string_view kPasteFailed =
    "Couldn't paste into the active window. It may be blocking simulated input.";

std::mutex g_timing_mu;
PasteTiming g_timing;

PasteTiming paste_timing() {
  std::lock_guard lk(g_timing_mu);
  return g_timing;
}

class X11Injector : public inject::Injector {
 public:
  X11Injector(Keyboard kb, bool paste, std::shared_ptr<platform::Clipboard> clipboard)
      : kb_(std::move(kb)), paste_(paste), clipboard_(std::move(clipboard)) {}

  // While the hot key is held (push-to-talk) nothing can go out: our keys would reach our own
  // grab or turn into shortcuts. The text waits here instead of holding up the speech worker,
  // and goes out with the next piece after the release, or at the end of the session.
  Status push(std::string_view text) override {
    if (paste_) {
      pending_ += text;
      return {};
    }
    held_ += text;
    if (kb_.hotkey_down()) return {};
    return type_held();
  }

  Status boundary() override {
    if (!paste_ || kb_.hotkey_down()) return {};
    return paste_pending();
  }

  Status finish() override { return paste_ ? paste_pending() : type_held(); }

 private:
  Status type_held() {
    if (held_.empty()) return {};
    std::string text = std::move(held_);
    held_.clear();
    if (auto st = kb_.type(text); !st) {
      fmt::print(stderr, "[inject] typing failed: {}\n", st.error());
      return fail(std::string(kTypingFailed));
    }
    return {};
  }

  Status paste_pending() {
    if (utf8::trim(pending_).empty()) return {};
    std::string text = std::move(pending_);
    pending_.clear();
    if (!clipboard_) {
      fmt::print(stderr, "[inject] clipboard unavailable: {}\n", "no clipboard on this desktop");
      return fail(std::string(kClipboardUnavailable));
    }
    const PasteTiming t = paste_timing();
    // Without the user's text in hand the clipboard is not touched: it would be lost.
    auto saved = clipboard_->read_text(t.read_old);
    if (!saved) {
      fmt::print(stderr, "[inject] clipboard unavailable: {}\n", saved.error());
      return fail(std::string(kClipboardUnavailable));
    }
    auto offer = clipboard_->offer_text(std::move(text), *saved);
    if (!offer) {
      fmt::print(stderr, "[inject] clipboard set failed: {}\n", offer.error());
      return fail(std::string(kClipboardUnavailable));
    }
    std::this_thread::sleep_for(t.before_keys);
    // Who fetches our text after the key stroke tells whether the paste happened, and when the
    // user's text may go back:
    // - the client of the focused window, of a window inside it (a window manager may focus its
    //   frame), or this process itself when the window is ours (GTK serves it in-process): that
    //   is the paste, and the user's text goes back at once;
    // - any other client but the clipboard manager: the target fetching over another connection
    //   (Wine's clipboard process, a toolkit's second connection). The paste counts as done, but
    //   the user's text goes back only at the deadline: the fetch may be a clipboard history tool
    //   taking the new text at its own moment, and putting the user's text back before the
    //   target's own fetch would paste it instead of ours.
    const uint64_t served_before = (*offer)->served();
    const std::vector<uint64_t> targets = kb_.focused_clients();
    const std::optional<uint64_t> manager = kb_.selection_owner_client("CLIPBOARD_MANAGER");
    Status keys = kb_.paste_keystroke();
    const auto is_target = [&](uint64_t requestor) {
      return requestor != 0 &&
             std::find(targets.begin(), targets.end(), kb_.client_of(requestor)) != targets.end();
    };
    const auto is_other = [&](uint64_t requestor) {
      return requestor == 0 || kb_.client_of(requestor) != manager;
    };
    const bool by_target =
        keys && (*offer)->wait_served_by(served_before, is_target, t.served_within);
    bool served = by_target;
    if (keys && !by_target) {
      const std::vector<uint64_t> after = (*offer)->requestors_after(served_before);
      served = std::any_of(after.begin(), after.end(), is_other);
    }
    if (*saved) clipboard_->restore_text(*offer, std::move(**saved));
    if (!keys) {
      fmt::print(stderr, "[inject] paste keystroke failed: {}\n", keys.error());
      return fail(std::string(kPasteFailed));
    }
    if (!served) {
      fmt::print(stderr, "[inject] paste not requested within 1s\n");
      return fail(std::string(kPasteFailed));
    }
    return {};
  }

  Keyboard kb_;
  bool paste_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::string pending_;  // paste mode: the text of the utterance so far
  std::string held_;     // typing mode: text not yet typed
};

}  // namespace

void release_keyboard_and_clipboard() {
  restore_keyboard();
  hand_over_clipboard();
}

void set_paste_timing(PasteTiming t) {
  std::lock_guard lk(g_timing_mu);
  g_timing = t;
}

Result<std::unique_ptr<inject::Injector>> make_injector(
    bool paste, std::shared_ptr<platform::Clipboard> clipboard) {
  auto kb = Keyboard::open();
  if (!kb) return fail(kb.error());
  return std::make_unique<X11Injector>(std::move(*kb), paste, std::move(clipboard));
}

void install_injection(std::shared_ptr<platform::Clipboard> clipboard) {
  // Spare keycodes a run that ended without its clean-up left bound.
  restore_keyboard();
  inject::set_factory([clipboard](bool paste) { return make_injector(paste, clipboard); });
}

}  // namespace x11
