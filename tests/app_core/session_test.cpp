#include "app_core/session.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "app_core/audio.hpp"
#include "app_core/stt.hpp"
#include "platform/recording_app.hpp"
#include "telemetry/telemetry.hpp"
#include "tests/app_core/fake_audio_backend.hpp"
#include "tests/app_core/fake_worker.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using platform::SampleFormat;
using testing_support::FakeAudioBackend;
using testing_support::FakeWorker;
using testing_support::kPatience;

namespace {

// Holds the delivery of one event until the test lets it go (to catch announcements out of
// order).
class GatedApp : public platform::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  void hold(std::string event) {
    std::lock_guard lk(gate_mu_);
    held_ = std::move(event);
    holding_ = false;
  }
  bool wait_holding() {
    std::unique_lock lk(gate_mu_);
    return gate_cv_.wait_for(lk, kPatience, [&] { return holding_; });
  }
  void release() {
    {
      std::lock_guard lk(gate_mu_);
      held_.clear();
    }
    gate_cv_.notify_all();
  }
  // Counts the tasks of the run time that have finished, from now on. Only for tests that wait
  // for them: a counted task touches the application after its work is done.
  void count_tasks() {
    std::lock_guard lk(gate_mu_);
    counting_ = true;
  }
  void spawn_task(std::function<void()> fn) override {
    bool counting;
    {
      std::lock_guard lk(gate_mu_);
      counting = counting_;
    }
    if (!counting) return RecordingApp::spawn_task(std::move(fn));
    RecordingApp::spawn_task([this, fn = std::move(fn)] {
      fn();
      // Notified under the lock: once a waiter sees the count, this thread is done with us.
      std::lock_guard lk(gate_mu_);
      ++tasks_done_;
      gate_cv_.notify_all();
    });
  }
  size_t tasks_done() {
    std::lock_guard lk(gate_mu_);
    return tasks_done_;
  }
  bool wait_tasks(size_t n) {
    std::unique_lock lk(gate_mu_);
    return gate_cv_.wait_for(lk, kPatience, [&] { return tasks_done_ >= n; });
  }

 protected:
  void deliver(std::string_view event, const ojson& payload) override {
    {
      std::unique_lock lk(gate_mu_);
      if (!held_.empty() && event == held_) {
        holding_ = true;
        gate_cv_.notify_all();
        gate_cv_.wait(lk, [&] { return held_.empty(); });
      }
    }
    RecordingApp::deliver(event, payload);
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  std::string held_;
  bool holding_ = false;
  size_t tasks_done_ = 0;
  bool counting_ = false;
};

class SessionTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  GatedApp app{dir.path()};
  std::shared_ptr<FakeAudioBackend> fake = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  chan::Receiver<telemetry::Msg> usage;

  void SetUp() override {
    auto [tx, rx] = chan::channel<telemetry::Msg>();
    state->telemetry_handle = telemetry::Telemetry::on_channel(std::move(tx));
    usage = std::move(rx);
    fake->add_device("mic", {16000, 1, SampleFormat::F32});
    fake->add_device("usb", {48000, 2, SampleFormat::F32});
    fake->set_default("mic");
    app.manage(std::make_shared<audio::BackendSlot>(audio::BackendSlot{fake}));
    state->speech_worker = spawn_worker();
    app.manage(state);
    ASSERT_TRUE(app.create_status_icon("main", {}, "Murmurline", {}, nullptr, nullptr));
    app.clear();
  }
  virtual stt::Worker spawn_worker() { return FakeWorker::spawn(worker); }
  void TearDown() override {
    session::stop_session(app);
    session::set_timing({});
    fake->open_gate();
    EXPECT_TRUE(fake->wait_released()) << "a capture thread outlived the test";
    app.run_on_main([] {});  // the icon and window calls posted so far have run
  }

  // The usage events tracked so far, as "name" or "name=value".
  std::vector<std::string> tracked() {
    std::vector<std::string> out;
    while (auto m = usage.try_recv()) {
      if (auto* t = std::get_if<telemetry::msg::Track>(&*m))
        out.push_back(t->event.d ? fmt::format("{}={}", t->event.e, *t->event.d) : t->event.e);
    }
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.name.starts_with("session:")) out.push_back(e.name);
    return out;
  }
  // The window and icon calls so far (they run on the main thread, after what was posted there),
  // the status-bar icon's tooltip as "tray_listening:1" / ":0".
  std::vector<std::string> shell() {
    app.run_on_main([] {});
    std::vector<std::string> out;
    for (auto& c : app.shell_calls()) {
      if (c.starts_with("click_through") || c.starts_with("tray_image")) continue;
      if (c == "tray_tooltip:main:Murmurline is listening")
        out.push_back("tray_listening:1");
      else if (c == "tray_tooltip:main:Murmurline")
        out.push_back("tray_listening:0");
      else
        out.push_back(c);
    }
    return out;
  }
  Result<ojson> call(std::string_view name, json args) {
    std::promise<Result<ojson>> p;
    auto f = p.get_future();
    bool handled = dispatch::Dispatcher::instance().invoke(
        app, name, std::move(args), [&](Result<ojson> r) { p.set_value(std::move(r)); });
    EXPECT_TRUE(handled);
    EXPECT_EQ(f.wait_for(kPatience), std::future_status::ready);
    return f.get();
  }
};

TEST_F(SessionTest, ListeningStartsOnTheSettingsDeviceAndStopsCleanly) {
  {
    std::lock_guard lk(state->current_settings_mu);
    state->current_settings.device = "usb";
    state->current_settings.lang = "de";
    state->current_settings.customWords = std::vector<std::string>{"  ", "two words"};
  }
  ASSERT_TRUE(call("start_listening", json::object()).has_value());
  EXPECT_TRUE(state->capturing());
  EXPECT_TRUE(state->live_started.has_value());
  auto start = app.events_named("session:start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(dump_compact(start[0].payload), R"({"device":"usb","kind":"listen"})");
  EXPECT_EQ(shell(), (std::vector<std::string>{"tray_listening:1"}));  // no indicator

  EXPECT_EQ(call("start_listening", json{{"device", "mic"}}).error(), "already listening");

  fake->feed(std::vector<float>(48000 * 2, 0.1f));  // 1 s of stereo at 48 kHz
  // Six whole chunks reach the worker while the session runs, the rest when it stops.
  ASSERT_TRUE(worker->wait_samples(6 * 2560));
  ASSERT_TRUE(call("stop_listening", json::object()).has_value());
  EXPECT_FALSE(state->capturing());
  EXPECT_FALSE(state->live_started.has_value());
  ASSERT_TRUE(worker->wait_ended(1));
  EXPECT_EQ(worker->samples, 16000u) << "1 s at 16 kHz, the last 640 samples at the stop";
  auto cmds = worker->commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].lang, "de");
  EXPECT_EQ(cmds[0].mode, std::nullopt);
  EXPECT_FALSE(cmds[0].corrector) << "no usable custom word";
  EXPECT_EQ(names(), (std::vector<std::string>{"session:start", "session:stop"}));
  EXPECT_EQ(shell(),
            (std::vector<std::string>{"tray_listening:1", "hide:indicator", "tray_listening:0"}));
  EXPECT_EQ(call("stop_listening", json::object()).error(), "not listening");
}

TEST_F(SessionTest, ArgumentsWinOverSettingsAndNullMeansTheDefaultDevice) {
  {
    std::lock_guard lk(state->current_settings_mu);
    state->current_settings.lang = "de";
  }
  ASSERT_TRUE(call("start_listening", json{{"device", nullptr}, {"lang", "fr"}}).has_value());
  EXPECT_EQ(dump_compact(app.events_named("session:start")[0].payload),
            R"({"device":null,"kind":"listen"})");
  EXPECT_TRUE(session::stop_session(app));
  ASSERT_TRUE(worker->wait_ended(1));
  EXPECT_EQ(worker->commands()[0].lang, "fr");
}

TEST_F(SessionTest, DictationShowsTheIndicatorUnlessSwitchedOff) {
  {
    std::lock_guard lk(state->current_settings_mu);
    state->current_settings.customWords = std::vector<std::string>{"Kubernetes"};
  }
  ASSERT_TRUE(session::start_session(app, "", std::nullopt, stt::Mode::Pasted).has_value());
  EXPECT_EQ(dump_compact(app.events_named("session:start")[0].payload),
            R"({"device":"","kind":"dictation"})");
  EXPECT_TRUE(session::stop_session(app));
  {
    std::lock_guard lk(state->current_settings_mu);
    state->current_settings.dictationIndicator = false;
  }
  ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, stt::Mode::Typed).has_value());
  EXPECT_TRUE(session::stop_session(app));
  EXPECT_EQ(shell(), (std::vector<std::string>{
                         "tray_listening:1", "show:indicator", "hide:indicator", "tray_listening:0",
                         "tray_listening:1", "hide:indicator", "tray_listening:0"}));
  ASSERT_TRUE(worker->wait_ended(2));
  auto cmds = worker->commands();
  EXPECT_EQ(cmds[0].mode, stt::Mode::Pasted);
  EXPECT_TRUE(cmds[0].corrector);
  EXPECT_EQ(cmds[1].mode, stt::Mode::Typed);
}

TEST_F(SessionTest, OnlyListeningAndFilesWithSpeakerLabelsOnAskForTheDiarizationModel) {
  const std::string model = (dir / "speakers.onnx").string();
  testing_support::write_file(model, "x");  // only its existence is looked at
  ::setenv("DIAR_MODEL", model.c_str(), 1);
  auto labels = [&](bool on) {
    std::lock_guard lk(state->current_settings_mu);
    state->current_settings.speakerLabels = on;
  };
  auto sessions = [&](size_t round) {
    ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(session::stop_session(app));
    ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, stt::Mode::Typed).has_value());
    ASSERT_TRUE(session::stop_session(app));
    ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, stt::Mode::Pasted).has_value());
    ASSERT_TRUE(session::stop_session(app));
    ASSERT_TRUE(worker->wait_ended(static_cast<int>(3 * round + 3)));
    ASSERT_TRUE(call("transcribe_file", json{{"id", round}, {"path", "/x.wav"}}).has_value());
    ASSERT_TRUE(worker->wait_commands(4 * round + 4));
  };
  labels(true);
  sessions(0);
  labels(false);
  sessions(1);
  ::unsetenv("DIAR_MODEL");
  const auto cmds = worker->commands();
  ASSERT_EQ(cmds.size(), 8u);
  const std::optional<std::string> none;
  const std::optional<std::string> want[] = {model, none, none, model, none, none, none, none};
  for (size_t i = 0; i < cmds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cmds[i].kind, i % 4 == 3 ? "file" : "start");
    EXPECT_EQ(cmds[i].diar_model, want[i]);
  }
}

TEST_F(SessionTest, StopWhileIdleStillAnnounces) {
  EXPECT_FALSE(session::stop_session(app));
  auto stops = app.events_named("session:stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].payload, ojson::object());
  EXPECT_EQ(shell(), (std::vector<std::string>{"hide:indicator", "tray_listening:0"}));
}

TEST_F(SessionTest, FailedStartsLeaveNothingBehind) {
  struct Case {
    std::string device;
    std::string error;
  } cases[] = {
      {"nope", "input device not found: nope"},
      {"sys:Speakers", std::string(audio::kSystemAudioRefused)},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto r = call("start_listening", json{{"device", c.device}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(state->capturing());
    EXPECT_FALSE(state->live_started.has_value());
    // The worker's session for the failed start ends with the closed audio.
    EXPECT_TRUE(worker->wait_ended(++n));
  }
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(shell().empty());
}

TEST_F(SessionTest, AnEndedWorkerRefusesSessionsAndFiles) {
  auto other = std::make_shared<AppState>();
  {
    auto [tx, rx] = chan::channel<stt::Cmd>();
    other->speech_worker.tx = std::move(tx);
  }  // the receiver is gone: the worker thread has ended
  testing_support::TempDir d2;
  platform::RecordingApp app2(d2.path());
  app2.manage(std::make_shared<audio::BackendSlot>(audio::BackendSlot{fake}));
  app2.manage(other);
  EXPECT_EQ(session::start_session(app2, "mic", std::nullopt, std::nullopt).error(),
            "inference worker is not running");
  EXPECT_FALSE(other->capturing());
  EXPECT_TRUE(app2.events().empty());
  EXPECT_FALSE(fake->stream_alive());

  std::promise<Result<ojson>> p;
  dispatch::Dispatcher::instance().invoke(app2, "transcribe_file",
                                          json{{"id", 1}, {"path", "/a.wav"}},
                                          [&](Result<ojson> r) { p.set_value(r); });
  EXPECT_EQ(p.get_future().get().error(), "inference worker is not running");
}

TEST_F(SessionTest, ADeviceThatNeverStartsTimesOutAndReleasesTheWorker) {
  session::set_timing({.start_timeout = 100ms, .clock = {}});
  fake->close_gate();  // building the stream hangs
  auto r = session::start_session(app, "mic", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "audio device did not start within 5s");
  EXPECT_FALSE(state->capturing());
  // The worker's session ends although the device still has not answered.
  EXPECT_TRUE(worker->wait_ended(1));
  // The capture stopped waiting for the device at the start's own deadline: nothing is left
  // behind, though the device never answered.
  EXPECT_TRUE(fake->wait_released());
  EXPECT_TRUE(names().empty());
}

TEST_F(SessionTest, AStopDuringAStartIsAnnouncedAfterThatStartAndAnswersAfterItsOwn) {
  fake->close_gate();
  app.hold("session:start");
  auto starter = std::async(std::launch::async, [&] {
    return session::start_session(app, "mic", std::nullopt, stt::Mode::Typed);
  });
  ASSERT_TRUE(fake->wait_building());
  fake->open_gate();
  ASSERT_TRUE(app.wait_holding());  // the start is stored and being announced
  // The stop takes the new session at once, but its announcement waits for the start's, and
  // "stop_listening" answers only once its "session:stop" is out.
  std::promise<std::pair<Result<ojson>, size_t>> answered;
  ASSERT_TRUE(dispatch::Dispatcher::instance().invoke(
      app, "stop_listening", json::object(), [&](Result<ojson> r) {
        answered.set_value({std::move(r), app.events_named("session:stop").size()});
      }));
  auto answer = answered.get_future();
  // Not answered while the start is held: a short look suffices for something that must not come.
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(state->capturing()) << "taken at once";
  EXPECT_TRUE(app.events_named("session:stop").empty());
  app.release();
  ASSERT_TRUE(starter.get().has_value());
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  auto [reply, stops_at_answer] = answer.get();
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(stops_at_answer, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"session:start", "session:stop"}));
  EXPECT_EQ(shell(), (std::vector<std::string>{"tray_listening:1", "show:indicator",
                                               "hide:indicator", "tray_listening:0"}));
  EXPECT_FALSE(state->live_started.has_value()) << "the stop took the start time";
}

// A session whose input goes away ends as a stop does, from a task, and says why.
TEST_F(SessionTest, AnInputThatGoesAwayEndsTheSessionWithANotice) {
  ASSERT_TRUE(call("start_listening", json{{"device", "usb"}}).has_value());
  testing::internal::CaptureStderr();
  fake->fail_stream(std::string(platform::audio_text::kDeviceGone));
  long notice = app.wait_for("stt:notice", kPatience);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_GE(notice, 0);
  EXPECT_EQ(app.events()[notice].payload, (ojson{{"message", "the input usb went away"}}));
  std::vector<std::string> order;
  for (auto& e : app.events())
    if (e.name != "stt:level") order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"session:start", "session:stop", "stt:notice"}));
  EXPECT_FALSE(state->capturing());
  EXPECT_TRUE(worker->wait_ended(1));
  EXPECT_EQ(shell(),
            (std::vector<std::string>{"tray_listening:1", "hide:indicator", "tray_listening:0"}));
  auto usage = tracked();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_TRUE(usage[1].starts_with("live_stop=")) << usage[1];
  EXPECT_EQ(call("stop_listening", json::object()).error(), "not listening");
  // A new session can start at once.
  EXPECT_TRUE(call("start_listening", json{{"device", "mic"}}).has_value());
}

// The loss of a capture whose session was stopped in the meantime leaves the next session alone.
TEST_F(SessionTest, ALateLossLeavesTheNextSessionAlone) {
  ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, std::nullopt).has_value());
  app.count_tasks();
  const size_t tasks = app.tasks_done();
  session::end_lost_session(app, std::make_shared<std::atomic<bool>>(false), "old news");
  ASSERT_TRUE(app.wait_tasks(tasks + 1));
  EXPECT_TRUE(state->capturing());
  EXPECT_EQ(names(), std::vector<std::string>{"session:start"});
  EXPECT_TRUE(app.events_named("stt:notice").empty());
}

TEST_F(SessionTest, AStopIssuedWhileTheDeviceStartsWaitsAndStopsTheNewSession) {
  fake->close_gate();
  auto starter = std::async(std::launch::async, [&] {
    return session::start_session(app, "mic", std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(fake->wait_building());
  auto stopper = std::async(std::launch::async, [&] { return session::stop_session(app); });
  // A short look: the stop must not finish while the start holds the capture.
  EXPECT_EQ(stopper.wait_for(50ms), std::future_status::timeout) << "waits behind the start";
  fake->open_gate();
  EXPECT_TRUE(starter.get().has_value());
  EXPECT_TRUE(stopper.get());
  EXPECT_EQ(names(), (std::vector<std::string>{"session:start", "session:stop"}));
}

TEST_F(SessionTest, TwoStopsAtOnceStopOneSessionAndAnnounceTwice) {
  ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, std::nullopt).has_value());
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto a = std::async(std::launch::async, [&] {
    gate.wait();
    return session::stop_session(app);
  });
  auto b = std::async(std::launch::async, [&] {
    gate.wait();
    return session::stop_session(app);
  });
  go.set_value();
  bool ra = a.get(), rb = b.get();
  EXPECT_NE(ra, rb);
  EXPECT_EQ(app.events_named("session:stop").size(), 2u);
  EXPECT_TRUE(worker->wait_ended(1));
}

TEST_F(SessionTest, UsageEventsTrackTheSessionLength) {
  auto t0 = std::chrono::steady_clock::now();
  auto offset = std::make_shared<std::atomic<int64_t>>(0);  // microseconds after t0
  session::set_timing({.start_timeout = std::chrono::milliseconds(5000), .clock = [t0, offset] {
                         return t0 + std::chrono::microseconds(offset->load());
                       }});
  EXPECT_FALSE(session::stop_session(app));
  EXPECT_TRUE(tracked().empty()) << "a stop with nothing running tracks nothing";
  EXPECT_FALSE(session::start_session(app, "nope", std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(tracked().empty()) << "a failed start tracks nothing";

  ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, std::nullopt).has_value());
  offset->store(2'500'000);
  EXPECT_TRUE(session::stop_session(app));
  EXPECT_EQ(tracked(), (std::vector<std::string>{"live_start", "live_stop=2500"}));

  ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, std::nullopt).has_value());
  offset->store(1'234'567);  // the clock went back
  EXPECT_TRUE(session::stop_session(app));
  EXPECT_EQ(tracked(), (std::vector<std::string>{"live_start", "live_stop=0"}));

  ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, std::nullopt).has_value());
  offset->store(1'234'567 + 1'500);
  EXPECT_TRUE(session::stop_session(app));
  EXPECT_EQ(tracked(), (std::vector<std::string>{"live_start", "live_stop=1.5"}));

  std::promise<Result<ojson>> p;
  dispatch::Dispatcher::instance().invoke(app, "transcribe_file",
                                          json{{"id", 1}, {"path", "/a.wav"}},
                                          [&](Result<ojson> r) { p.set_value(r); });
  ASSERT_TRUE(p.get_future().get().has_value());
  EXPECT_EQ(tracked(), (std::vector<std::string>{"transcribe_file"}));
}

TEST_F(SessionTest, RefuseWhileBusy) {
  EXPECT_TRUE(session::refuse_while_busy(*state).has_value());
  ASSERT_TRUE(session::start_session(app, "mic", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(session::refuse_while_busy(*state).error(), "stop listening first");
  session::stop_session(app);
  {
    std::lock_guard lk(state->download_cancel_mu);
    state->download_cancel = std::make_shared<std::atomic<bool>>(false);
  }
  EXPECT_EQ(session::refuse_while_busy(*state).error(),
            "wait for the running download to finish (or cancel it) first");
}

TEST_F(SessionTest, StatusAndFileJobs) {
  state->speech_worker.status->value = {"error", "no model"};
  auto st = call("get_status", json::object());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(dump_compact(*st), R"({"state":"error","message":"no model"})");

  {
    std::lock_guard lk(state->current_settings_mu);
    state->current_settings.lang = "de";
    state->current_settings.customWords = std::vector<std::string>{"Murmurline"};
  }
  EXPECT_EQ(dump_compact(*call("transcribe_file", json{{"id", 7}, {"path", "/x.wav"}})), "null");
  EXPECT_TRUE(
      call("transcribe_file", json{{"id", 8}, {"path", "/y.wav"}, {"lang", "en"}}).has_value());
  EXPECT_EQ(call("transcribe_file", json{{"id", 9}}).error(),
            "invalid args `path` for command `transcribe_file`: command transcribe_file missing "
            "required key path");
  // A NUL would cut the path short at the system: refused whole, no job is queued.
  const std::string cut("/tmp/a.wav\0/../secret.flac", 27);
  EXPECT_EQ(call("transcribe_file", json{{"id", 10}, {"path", cut}}).error(),
            "cannot open " + cut + ": path contains an interior NUL byte");
  ASSERT_TRUE(worker->wait_commands(2));
  auto cmds = worker->commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].id, 7u);
  EXPECT_EQ(cmds[0].path, "/x.wav");
  EXPECT_EQ(cmds[0].lang, std::nullopt) << "the lang setting is not consulted for files";
  EXPECT_TRUE(cmds[0].corrector);
  EXPECT_EQ(cmds[1].lang, "en");
}

// Session control on the real speech worker with the stand-in engine, whose third feed fails,
// and the back end's own crash listener as the setup step registers it.
class RealWorkerSessionTest : public SessionTest {
 protected:
  std::thread real_worker;

  stt::Worker spawn_worker() override {
    const std::filesystem::path model = dir / "m.txt";
    testing_support::write_file(
        model, "parakeet-standin\nevery \"x \"\nfail 3 \"decoder lost its place\"\n");
    auto [tx, rx] = chan::channel<stt::Cmd>();
    stt::Worker w;
    w.tx = std::move(tx);
    real_worker = std::thread([this, model, rx = std::move(rx), status = w.status]() mutable {
      stt::run(app, MM_BINARY_DIR "/lib/libparakeet.so", model, std::nullopt, std::move(rx),
               status);
    });
    app.listen("stt:session-crashed", [this](const ojson&) { (void)session::stop_session(app); });
    return w;
  }
  void SetUp() override {
    SessionTest::SetUp();
    // Read from the worker's status, not its event: the worker can be ready before the base
    // set-up clears the recorded events.
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return state->speech_worker.status->get().state == "ready"; }));
  }
  void TearDown() override {
    SessionTest::TearDown();
    state->speech_worker.tx.reset();  // the worker thread ends
    if (real_worker.joinable()) real_worker.join();
  }
  static std::function<bool(const ojson&)> state_is(std::string s) {
    return [s](const ojson& p) { return p["state"] == s; };
  }
  // Session events, statuses as "status:<state>".
  std::vector<std::string> story() {
    std::vector<std::string> out;
    for (auto& e : app.events()) {
      if (e.name == "stt:level" || e.name == "stt:text") continue;
      out.push_back(e.name == "stt:status" ? "status:" + e.payload["state"].get<std::string>()
                                           : e.name);
    }
    return out;
  }
};

TEST_F(RealWorkerSessionTest, TheCrashNoticeFollowsTheStartAndStopOfTheCrashedSession) {
  stt::set_fault_hook([](std::string_view label) {
    if (label == "live session") throw std::runtime_error("engine blew up");
  });
  testing::internal::CaptureStderr();
  app.hold("session:start");
  auto starter = std::async(std::launch::async, [&] {
    return session::start_session(app, "mic", std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(app.wait_holding());
  ASSERT_GE(app.wait_for("stt:session-crashed", kPatience), 0);
  // The listener's stop waits behind the held start, and the notice behind the stop (a short
  // look: the notice must not come while the start is held).
  EXPECT_EQ(app.wait_for("stt:notice", 200ms), -1);
  app.release();
  ASSERT_TRUE(starter.get().has_value());
  ASSERT_GE(app.wait_for("stt:notice", kPatience), 0);
  long ready =
      app.wait_for("stt:status", kPatience, app.wait_for("stt:notice", 0ms), state_is("ready"));
  stt::set_fault_hook(nullptr);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_GE(ready, 0);
  std::vector<std::string> order;
  for (auto& n : story())
    if (n.starts_with("session:") || n == "stt:notice") order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"session:start", "session:stop", "stt:notice"}));
  EXPECT_FALSE(state->capturing());
}

TEST_F(RealWorkerSessionTest, AnEngineThatRefusesTheAudioEndsTheSessionWithANotice) {
  const size_t from = app.events().size();
  ASSERT_TRUE(call("start_listening", json{{"device", "mic"}}).has_value());
  ASSERT_GE(app.wait_for("stt:status", kPatience, from, state_is("listening")), 0);
  // The third chunk fails in the engine; the capture finds out with the chunk after it.
  long notice = -1;
  for (auto end = std::chrono::steady_clock::now() + kPatience;
       notice < 0 && std::chrono::steady_clock::now() < end;) {
    fake->feed(std::vector<float>(2560, 0.1f));
    notice = app.wait_for("stt:notice", 50ms, from);
  }
  ASSERT_GE(notice, 0) << ::testing::PrintToString(story());
  EXPECT_EQ(app.events()[notice].payload,
            (ojson{{"message", "the speech engine stopped taking audio: decoder lost its place"}}));
  EXPECT_FALSE(state->capturing());
  std::vector<std::string> after_start;
  for (auto& n : story()) {
    // "listening" may come before or after the start's announcement.
    if (n == "status:listening") continue;
    if (n == "session:start" || !after_start.empty()) after_start.push_back(n);
  }
  EXPECT_EQ(after_start, (std::vector<std::string>{"session:start", "status:error", "status:ready",
                                                   "session:stop", "stt:notice"}));
  EXPECT_EQ(state->speech_worker.status->get().state, "ready");
  EXPECT_EQ(call("stop_listening", json::object()).error(), "not listening");
}

TEST(SessionNoState, CommandsRejectBeforeTheStateExists) {
  testing_support::TempDir d;
  platform::RecordingApp app(d.path());
  for (const char* cmd : {"get_status", "start_listening", "stop_listening", "transcribe_file"}) {
    std::promise<Result<ojson>> p;
    dispatch::Dispatcher::instance().invoke(app, cmd, json::object(),
                                            [&](Result<ojson> r) { p.set_value(r); });
    auto r = p.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("state not managed for field `state` on command `{}`. You "
                                     "must call `.manage()` before using this command",
                                     cmd));
  }
  EXPECT_FALSE(session::stop_session(app));
  EXPECT_FALSE(session::start_session(app, std::nullopt, std::nullopt, std::nullopt));
}

}  // namespace
