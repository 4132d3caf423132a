// The desktop clipboard through GTK. GTK may only be used on its main thread, so every call is
// posted there with `post_main` and waited for, each wait bounded; a call the caller gave up on
// is dropped when the main thread comes to it, so a busy main thread never changes the clipboard
// behind a paste that failed. The offer's callbacks run on the main thread too, and note which
// window asked (for a request from our own windows, which GTK serves in-process, a window id of
// our own connection's client). Our texts are storable: at exit `hand_over_clipboard` gives them to
// a clipboard manager, after putting back the user's text of a paste still under way. The object
// may be called from any thread and must outlive the main loop's use of it (callbacks hold their
// own references to what they touch).
#pragma once

#include <functional>

#include "platform/clipboard.hpp"

namespace x11 {

using PostMain = std::function<void(std::function<void()>)>;

class GtkClipboardText : public platform::Clipboard {
 public:
  explicit GtkClipboardText(PostMain post_main) : post_main_(std::move(post_main)) {}
  Result<std::optional<std::string>> read_text(std::chrono::milliseconds timeout) override;
  Result<std::shared_ptr<platform::ClipboardOffer>> offer_text(
      std::string text, std::optional<std::string> put_back) override;
  void restore_text(std::shared_ptr<platform::ClipboardOffer> current, std::string text) override;

 private:
  PostMain post_main_;
};

// Main thread, at exit: puts back the user's text when a paste has not done so yet (the dictated
// text must not outlive us in its place), then hands the clipboard text we own to the clipboard
// manager, when one runs, so it outlives the process. GTK runs the main loop while it waits for
// the manager (10 s at most).
void hand_over_clipboard();

}  // namespace x11
