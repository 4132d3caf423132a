#include "app_core/inject.hpp"

namespace inject {
namespace {
std::mutex g_mu;
Factory g_factory;
}  // namespace

void set_factory(Factory factory) {
  std::lock_guard lk(g_mu);
  g_factory = std::move(factory);
}

Result<std::unique_ptr<Injector>> make(bool paste) {
  Factory f;
  {
    std::lock_guard lk(g_mu);
    f = g_factory;
  }
  if (!f)
    return fail(
        "failed to initialize input injection: the application does not have the permission to "
        "simulate input");
  return f(paste);
}

Status RecordingInjector::push(std::string_view text) {
  std::lock_guard lk(rec_->mu);
  if (rec_->fail_push)
    return fail(
        "Couldn't type into the active window. It may be blocking simulated typing. Try the "
        "Pasting option on the Dictate tab.");
  rec_->calls.push_back("push:" + std::string(text));
  return {};
}

Status RecordingInjector::boundary() {
  std::lock_guard lk(rec_->mu);
  if (rec_->fail_boundary)
    return fail("Couldn't paste into the active window. It may be blocking simulated input.");
  rec_->calls.push_back("boundary");
  return {};
}

Status RecordingInjector::finish() {
  std::lock_guard lk(rec_->mu);
  rec_->calls.push_back("finish");
  return {};
}

Factory recording_factory(std::shared_ptr<Recorded> rec) {
  return [rec](bool paste) -> Result<std::unique_ptr<Injector>> {
    {
      std::lock_guard lk(rec->mu);
      rec->paste = paste;
    }
    return std::make_unique<RecordingInjector>(rec);
  };
}

}  // namespace inject

namespace stt {
void warn_inject_failed(platform::AppHandle& app, bool& warned, const std::string& message) {
  bool old = warned;
  warned = true;
  if (!old) app.emit("inject:error", json{{"message", message}});
}
}  // namespace stt
