// Publishing the speech worker's status, and the text event of live sessions.
//
// Called on the speech worker thread (the worker itself and the live sessions it runs). The
// status mutex (`SharedStatus::mu`, a leaf) is held only while the two fields are replaced; the
// "stt:status" event goes out after it is released, so a reader may see the new value just
// before the event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_core/stt_types.hpp"
#include "platform/app_handle.hpp"

namespace stt {

// Replaces the shared status and broadcasts it as "stt:status" {state, message}.
void set_status(platform::AppHandle& app, SharedStatus& status, std::string state,
                std::optional<std::string> message);

// The payload of "stt:text": one piece of live text.
struct TextEvent {
  std::string text;
  bool eou = false;
  uint64_t seq = 0;
};
ojson to_json(const TextEvent& e);
void emit_text(platform::AppHandle& app, const TextEvent& e);

}  // namespace stt
