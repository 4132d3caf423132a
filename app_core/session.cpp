#include "app_core/session.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "app_core/audio.hpp"
#include "app_core/diar.hpp"
#include "app_core/indicators.hpp"

namespace session {

namespace {

using Clock = std::chrono::steady_clock;

struct TimingSlot {
  std::mutex mu;
  Timing timing;
};
TimingSlot& timing_slot() {
  static TimingSlot t;
  return t;
}
Timing timing() {
  auto& t = timing_slot();
  std::lock_guard lk(t.mu);
  return t.timing;
}
Clock::time_point now(const Timing& t) { return t.clock ? t.clock() : Clock::now(); }

// Announcements in the order their sessions changed hands (see the header). A ticket is taken
// while `active_capture_mu` is held, which fixes the order; each caller then waits for its
// ticket's turn and carries out its own announcement on its own thread. `mu_` is a leaf: it is
// never held while an announcement runs.
class Announcer {
 public:
  uint64_t take_ticket() {
    std::lock_guard lk(mu_);
    return next_++;
  }
  // Waits until every earlier ticket has gone out, runs `fn`, then lets the next ticket go (also
  // when `fn` throws).
  void run(uint64_t ticket, const std::function<void()>& fn) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return serving_ == ticket; });
    }
    struct Next {
      Announcer& a;
      ~Next() {
        {
          std::lock_guard lk(a.mu_);
          ++a.serving_;
        }
        a.cv_.notify_all();
      }
    } next{*this};
    fn();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};
Announcer& announcer() {
  static Announcer a;
  return a;
}

std::string state_not_managed(std::string_view cmd) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before "
      "using this command",
      cmd);
}

// The custom vocabulary's corrector; none when the setting is unset or no usable word remains.
std::optional<words::Corrector> make_corrector(
    const std::optional<std::vector<std::string>>& custom_words) {
  if (!custom_words) return std::nullopt;
  return words::Corrector::make(*custom_words);
}

// (whole seconds + nanoseconds / 1e9) * 1000, 0 when the clock went back.
double elapsed_ms(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0.0;
  auto d = to - from;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

AppState& state_of(dispatch::Ctx& c) { return *c.app.try_state<AppState>(); }

}  // namespace

void set_timing(Timing t) {
  auto& slot = timing_slot();
  std::lock_guard lk(slot.mu);
  slot.timing = std::move(t);
}

Status start_session(platform::AppHandle& app, std::optional<std::string> device,
                     std::optional<std::string> lang, std::optional<stt::Mode> mode) {
  auto st = app.try_state<AppState>();
  if (!st) return fail(state_not_managed("start_listening"));
  const Timing t = timing();

  std::unique_lock capture_lock(st->active_capture_mu);
  if (st->active_capture) return fail(std::string(kAlreadyListening));

  settings::Settings s;
  {
    std::lock_guard lk(st->current_settings_mu);
    s = st->current_settings;
  }
  std::optional<std::filesystem::path> diar_model;
  if (!mode && s.speakerLabels.value_or(false)) diar_model = diar::model_path(app);
  auto corrector = make_corrector(s.customWords);
  std::optional<std::string> chosen = device ? std::move(device) : s.device;
  const bool system_audio = chosen && chosen->starts_with("sys:");
  std::optional<std::string> language = lang ? std::move(lang) : s.lang;

  auto [chunk_tx, chunk_rx] = chan::channel<stt::Chunk>();
  auto refusal = std::make_shared<stt::AudioRefusal>();
  stt::cmd::Start start{std::move(chunk_rx),  language, diar_model,
                        std::move(corrector), mode,     refusal};
  if (!st->speech_worker.tx.send(std::move(start))) return fail(std::string(kWorkerGone));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [confirm_tx, confirm_rx] = chan::channel<Status>();
  audio::ChunkSender chunks(std::move(chunk_tx));
  // The capture's own waits on the sound system end where this start's wait ends.
  const platform::Deadline deadline = Clock::now() + t.start_timeout;
  audio::CaptureOptions options;
  options.deadline = deadline;
  options.refusal = refusal;
  options.on_lost = [&app, stop](std::string why) { end_lost_session(app, stop, std::move(why)); };
  auto thread = audio::start(app, chosen, chunks, stop, std::move(confirm_tx), std::move(options));
  if (!thread) {
    chunks.close();
    return fail(thread.error());
  }

  auto answer = confirm_rx.recv_until(deadline);
  if (answer && !*answer) {
    thread->join();
    return fail(answer->error());
  }
  if (!answer) {
    // The device never answered (or the thread died without a word). The capture gives up at the
    // same deadline, and the stop flag ends it should its device start after all; closing the
    // chunk channel here ends the speech worker's session now, whatever the device does.
    stop->store(true);
    chunks.close();
    thread->detach();
    return fail(std::string(kStartTimedOut));
  }

  st->active_capture = audio::Capture{stop, std::move(*thread)};
  const uint64_t ticket = announcer().take_ticket();
  capture_lock.unlock();
  announcer().run(ticket, [&] {
    ojson payload{{"device", chosen ? ojson(*chosen) : ojson(nullptr)},
                  {"kind", mode ? "dictation" : "listen"}};
    app.emit("session:start", payload);
    shell::set_tray_listening(app, true);
    st->telemetry_handle.track("live_start");
    {
      std::lock_guard lk(st->live_started_mu);
      st->live_started = now(t);
    }
    if (s.muteWhileListening.value_or(false) && !system_audio) {
      std::lock_guard lk(st->mute_guard_mu);
      st->mute_guard.reset();  // nothing is muted on this platform
    }
    if (mode && s.dictationIndicator.value_or(true)) shell::set_indicator_visible(app, true);
  });
  return {};
}

namespace {

// `stop_session`, or, with `only`, the stop of the session whose capture has that stop flag:
// nothing at all happens (not even "session:stop") when that session is no longer the running
// one. True when a capture was taken and stopped.
bool stop_capture(platform::AppHandle& app, const std::shared_ptr<std::atomic<bool>>* only) {
  auto st = app.try_state<AppState>();
  if (!st) return false;
  const Timing t = timing();

  std::optional<audio::Capture> capture;
  uint64_t ticket;
  {
    std::lock_guard lk(st->active_capture_mu);
    if (only && !(st->active_capture && st->active_capture->stop == *only)) return false;
    capture.swap(st->active_capture);
    ticket = announcer().take_ticket();
  }
  // The start time of the session taken here, moved out in announcement order so that a session
  // started right after this stop cannot lend its start time to this one.
  std::optional<Clock::time_point> started;
  announcer().run(ticket, [&] {
    {
      std::lock_guard g(st->mute_guard_mu);
      st->mute_guard.reset();
    }
    shell::set_indicator_visible(app, false);
    shell::set_tray_listening(app, false);
    app.emit("session:stop", ojson::object());
    if (capture) {
      std::lock_guard g(st->live_started_mu);
      started.swap(st->live_started);
      st->live_started.reset();
    }
  });
  if (!capture) return false;

  capture->stop->store(true, std::memory_order_relaxed);
  if (capture->thread.joinable()) capture->thread.join();
  capture.reset();
  if (started)
    st->telemetry_handle.track_value("live_stop", elapsed_ms(*started, now(t)));
  else
    st->telemetry_handle.track("live_stop");
  return true;
}

}  // namespace

bool stop_session(platform::AppHandle& app) { return stop_capture(app, nullptr); }

void end_lost_session(platform::AppHandle& app, std::shared_ptr<std::atomic<bool>> stop,
                      std::string why) {
  app.spawn_task([&app, stop = std::move(stop), why = std::move(why)] {
    if (stop_capture(app, &stop)) app.emit("stt:notice", ojson{{"message", why}});
  });
}

Status refuse_while_busy(AppState& st) {
  {
    std::lock_guard lk(st.active_capture_mu);
    if (st.active_capture) return fail(std::string(kStopListeningFirst));
  }
  std::lock_guard lk(st.download_cancel_mu);
  if (st.download_cancel) return fail(std::string(kDownloadRunning));
  return {};
}

namespace {

dispatch::Reply get_status(dispatch::Ctx& c) {
  return stt::to_json(state_of(c).speech_worker.status->get());
}

dispatch::Reply start_listening(dispatch::Ctx& c) {
  auto device = dispatch::args::text_or_null(c, "device");
  if (!device) return fail(device.error());
  auto lang = dispatch::args::text_or_null(c, "lang");
  if (!lang) return fail(lang.error());
  if (auto st = start_session(c.app, std::move(*device), std::move(*lang), std::nullopt); !st)
    return fail(st.error());
  return ojson(nullptr);
}

dispatch::Reply stop_listening(dispatch::Ctx& c) {
  if (!stop_session(c.app)) return fail(std::string(kNotListening));
  return ojson(nullptr);
}

dispatch::Reply transcribe_file(dispatch::Ctx& c) {
  auto id = dispatch::args::unsigned_int(c, "id");
  if (!id) return fail(id.error());
  // The decoder's own failure text, given here where the page's path is read.
  auto path = dispatch::args::path(c, "path", "cannot open {}: {}");
  if (!path) return fail(path.error());
  auto lang = dispatch::args::text_or_null(c, "lang");
  if (!lang) return fail(lang.error());

  AppState& st = state_of(c);
  settings::Settings s = st.settings_copy();
  st.telemetry_handle.track("transcribe_file");
  std::optional<std::filesystem::path> diar_model;
  if (s.speakerLabels.value_or(false)) diar_model = diar::model_path(c.app);
  stt::cmd::File job{std::filesystem::path(*path), std::move(*lang), std::move(diar_model),
                     make_corrector(s.customWords), *id};
  if (!st.speech_worker.tx.send(std::move(job))) return fail(std::string(kWorkerGone));
  return ojson(nullptr);
}

const dispatch::Command kCommands[] = {
    {"get_status", dispatch::Runs::Main, dispatch::Needs::State, get_status},
    {"start_listening", dispatch::Runs::Async, dispatch::Needs::State, start_listening},
    {"stop_listening", dispatch::Runs::Async, dispatch::Needs::State, stop_listening},
    {"transcribe_file", dispatch::Runs::Main, dispatch::Needs::State, transcribe_file},
};

}  // namespace

std::span<const dispatch::Command> commands() { return kCommands; }

}  // namespace session
