#include "app_core/stt_status.hpp"

namespace stt {

void set_status(platform::AppHandle& app, SharedStatus& status, std::string state,
                std::optional<std::string> message) {
  Status copy;
  {
    std::lock_guard lk(status.mu);
    status.value.state = std::move(state);
    status.value.message = std::move(message);
    copy = status.value;
  }
  app.emit("stt:status", to_json(copy));
}

ojson to_json(const TextEvent& e) {
  return ojson{{"text", e.text}, {"eou", e.eou}, {"seq", e.seq}};
}

void emit_text(platform::AppHandle& app, const TextEvent& e) { app.emit("stt:text", to_json(e)); }

}  // namespace stt
