// Text injection on X11: the injectors that `inject::make` hands to dictation sessions. Each
// injector owns an XTest keyboard on an X connection opened on the thread that creates it (the
// speech worker) and is used from that thread only.
//
// Pasting goes through the desktop clipboard: the user's text is read (500 ms at most; without an
// answer nothing is pasted, so it cannot be lost), the dictated text offered, Ctrl+V sent 30 ms
// later, and the user's text put back, only while the clipboard is still ours: at once when the
// focused window's client has fetched ours after the key stroke (or the application inside a
// focused window-manager frame; GTK serves our own windows in-process, which counts as their
// client), else after 1 s (on X11 the target asks for the text when it handles the key, not
// before). The paste is reported failed when nobody but the clipboard manager (the owner of
// CLIPBOARD_MANAGER) fetched ours within that second after the key stroke; a target fetching
// over another connection (Wine) counts. Only plain text is kept.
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

// The exit paths' clean-up (main thread): spare keycodes unbound, Caps Lock back on if typing
// had switched it off, and the clipboard text we own handed to a clipboard manager.
void release_keyboard_and_clipboard();

struct PasteTiming {
  std::chrono::milliseconds read_old{500};
  std::chrono::milliseconds before_keys{30};
  std::chrono::milliseconds served_within{1000};
};
void set_paste_timing(PasteTiming t);

}  // namespace x11
