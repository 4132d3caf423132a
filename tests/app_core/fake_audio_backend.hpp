// A scriptable audio backend for capture and session tests: named devices with their native
// configuration, failures on request, a gate that holds a stream's start (until the caller's
// deadline, as a sound server that does not answer), and a way to feed the running stream from the
// test thread as if from the audio thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_backend.hpp"
#include "tests/support/patience.hpp"

namespace testing_support {

class FakeAudioBackend : public platform::AudioBackend,
                         public std::enable_shared_from_this<FakeAudioBackend> {
 public:
  struct Device {
    std::optional<std::string> name;
    std::string label;
    platform::InputConfig config;
  };

  // --- the script (set before the capture starts) ---
  void add_device(std::optional<std::string> name, platform::InputConfig cfg,
                  std::string label = {}) {
    std::lock_guard lk(mu_);
    std::string l = label.empty() && name ? *name : label;
    devices_.push_back({std::move(name), std::move(l), cfg});
  }
  void set_default(std::optional<std::string> name) {
    std::lock_guard lk(mu_);
    default_ = std::move(name);
  }
  void set_list_error(std::optional<std::string> e) {
    std::lock_guard lk(mu_);
    list_error_ = std::move(e);
  }
  void set_build_error(std::optional<std::string> e) {
    std::lock_guard lk(mu_);
    build_error_ = std::move(e);
  }
  // While closed, building a stream blocks (a device that does not answer).
  void close_gate() {
    std::lock_guard lk(mu_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lk(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }

  // --- the running stream ---
  bool wait_playing(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return playing_; });
  }
  bool wait_building(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return building_ > 0; });
  }
  // Waits until every stream built so far has been released.
  bool wait_released(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return built_ == released_ && building_ == 0; });
  }
  bool stream_alive() {
    std::lock_guard lk(mu_);
    return built_ != released_;
  }
  void feed(const std::vector<float>& samples) {
    std::lock_guard lk(mu_);
    if (live_.on_f32) live_.on_f32(samples);
  }
  void feed_i16(const std::vector<int16_t>& samples) {
    std::lock_guard lk(mu_);
    if (live_.on_i16) live_.on_i16(samples);
  }
  void fail_stream(const std::string& text) {
    std::lock_guard lk(mu_);
    if (live_.on_error) live_.on_error(text);
  }
  // The stream's callbacks go away (the capture then sees its block channel close).
  void end_stream() {
    platform::InputCallbacks drop;
    std::lock_guard lk(mu_);
    drop = std::move(live_);
    live_ = {};
  }

  // The deadline of the last call that was given one.
  platform::Deadline last_deadline() {
    std::lock_guard lk(mu_);
    return last_deadline_;
  }

  // --- platform::AudioBackend ---
  Result<std::vector<platform::InputDevice>> known_input_devices() override {
    std::lock_guard lk(mu_);
    if (list_error_) return fail(*list_error_);
    std::vector<platform::InputDevice> out;
    for (auto& d : devices_) out.push_back({d.name, d.label});
    return out;
  }
  Result<std::vector<platform::InputDevice>> input_devices(platform::Deadline deadline) override {
    {
      std::lock_guard lk(mu_);
      last_deadline_ = deadline;
    }
    return known_input_devices();
  }
  Result<std::optional<platform::InputDevice>> default_input_device(
      platform::Deadline deadline) override {
    std::lock_guard lk(mu_);
    last_deadline_ = deadline;
    if (!default_) return std::optional<platform::InputDevice>();
    for (auto& d : devices_)
      if (d.name == default_) return std::optional<platform::InputDevice>({d.name, d.label});
    return std::optional<platform::InputDevice>();
  }
  Result<platform::InputConfig> default_input_config(const platform::InputDevice& dev,
                                                     platform::Deadline deadline) override {
    std::lock_guard lk(mu_);
    last_deadline_ = deadline;
    for (auto& d : devices_)
      if (d.name == dev.name) return d.config;
    return fail(std::string(platform::audio_text::kDeviceGone));
  }
  Result<std::unique_ptr<platform::InputStream>> build_input_stream(
      const platform::InputDevice&, const platform::InputConfig&, platform::InputCallbacks cb,
      platform::Deadline deadline) override {
    std::unique_lock lk(mu_);
    last_deadline_ = deadline;
    ++building_;
    cv_.notify_all();
    const bool opened = cv_.wait_until(lk, deadline, [&] { return gate_open_; });
    --building_;
    if (!opened || build_error_) {
      cv_.notify_all();
      if (!opened)
        return fail(platform::audio_text::backend_specific(platform::audio_text::kNoAnswerInTime));
      return fail(*build_error_);
    }
    ++built_;
    pending_ = std::move(cb);
    return std::unique_ptr<platform::InputStream>(new Stream(shared_from_this()));
  }

 private:
  class Stream : public platform::InputStream {
   public:
    explicit Stream(std::shared_ptr<FakeAudioBackend> be) : be_(std::move(be)) {}
    ~Stream() override {
      platform::InputCallbacks drop;
      {
        std::lock_guard lk(be_->mu_);
        drop = std::move(be_->live_);
        be_->live_ = {};
        be_->playing_ = false;
        ++be_->released_;
      }
      be_->cv_.notify_all();
    }
    Status play(platform::Deadline) override {
      {
        std::lock_guard lk(be_->mu_);
        be_->live_ = std::move(be_->pending_);
        be_->playing_ = true;
      }
      be_->cv_.notify_all();
      return {};
    }

   private:
    std::shared_ptr<FakeAudioBackend> be_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Device> devices_;
  std::optional<std::string> default_;
  std::optional<std::string> list_error_;
  std::optional<std::string> build_error_;
  bool gate_open_ = true;
  int building_ = 0;
  int built_ = 0;
  int released_ = 0;
  bool playing_ = false;
  platform::Deadline last_deadline_{};
  platform::InputCallbacks pending_;
  platform::InputCallbacks live_;
};

}  // namespace testing_support
