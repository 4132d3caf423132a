// Text injection on X11: the injectors that `inject::make` hands to dictation sessions. Each
// injector owns an XTest keyboard on an X connection opened on the thread that creates it (the
// speech worker) and is used from that thread only.
//
// Pasting goes through the desktop clipboard: the user's text is read (500 ms at most, else none
// is kept), the dictated text offered, Ctrl+V sent 30 ms later, and the user's text put back once
// the target has fetched ours (at most 1 s: on X11 the target asks for the text when it handles
// the key, not before) and only while the clipboard is still ours. Only plain text is kept.
#pragma once

#include <chrono>
#include <memory>

#include "app_core/inject.hpp"
#include "platform/clipboard.hpp"

namespace x11 {

// An injector in paste or typing mode, or the reason none can be made.
Result<std::unique_ptr<inject::Injector>> make_injector(
    bool paste, std::shared_ptr<platform::Clipboard> clipboard);

// Makes these injectors the ones dictation uses (`inject::set_factory`).
void install_injection(std::shared_ptr<platform::Clipboard> clipboard);

struct PasteTiming {
  std::chrono::milliseconds read_old{500};
  std::chrono::milliseconds before_keys{30};
  std::chrono::milliseconds served_within{1000};
};
void set_paste_timing(PasteTiming t);

}  // namespace x11
