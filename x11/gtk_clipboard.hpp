// The desktop clipboard through GTK. GTK may only be used on its main thread, so every call is
// posted there with `post_main` and waited for, each wait bounded; the offer's callbacks run on
// the main thread too. The object may be called from any thread and must outlive the main loop's
// use of it (callbacks hold their own references to what they touch).
#pragma once

#include <functional>

#include "platform/clipboard.hpp"

namespace x11 {

using PostMain = std::function<void(std::function<void()>)>;

class GtkClipboardText : public platform::Clipboard {
 public:
  explicit GtkClipboardText(PostMain post_main) : post_main_(std::move(post_main)) {}
  std::optional<std::string> read_text(std::chrono::milliseconds timeout) override;
  Result<std::shared_ptr<platform::ClipboardOffer>> offer_text(std::string text) override;

 private:
  PostMain post_main_;
};

}  // namespace x11
