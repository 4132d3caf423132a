#include "platform/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/panic.hpp"
#include "platform/pulse_module.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the device watch waits before it tries a lost sound server again.
constexpr pa_usec_t kReconnectUsec = PA_USEC_PER_SEC;
// Capture buffers of about 10 ms, like a desktop audio callback. Without this PulseAudio would
// hand a record stream its audio in 2 s fragments.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

// A one-shot signal from the PulseAudio thread to a waiting caller.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void notify() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, [&] { return done; });
  }
  void reset() {
    std::lock_guard lk(mu);
    done = false;
  }
};

// One connection to the sound server: its main-loop thread and context. Destroying it
// disconnects and stops the thread; no callback of ours runs afterwards.
class Connection {
 public:
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(ml_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* ml_;
  };

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The error is the platform's description of the failure.
  static Result<std::unique_ptr<Connection>> open(Deadline deadline) {
    if (auto loaded = load_pulse(); !loaded) return fail(loaded.error());
    auto c = std::unique_ptr<Connection>(new Connection());
    c->ml_ = pa_threaded_mainloop_new();
    if (!c->ml_) return fail("could not create the PulseAudio main loop");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->ml_), "Murmurline");
    if (!c->ctx_) return fail("could not create a PulseAudio context");
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(pa_strerror(pa_context_errno(c->ctx_)));
    pa_threaded_mainloop_set_name(c->ml_, "pulse");
    if (pa_threaded_mainloop_start(c->ml_) < 0)
      return fail("could not start the PulseAudio thread");
    c->running_ = true;
    if (!c->state_changed_.wait_until(deadline))
      return fail(std::string(audio_text::kNoAnswerInTime));
    Lock lk(c->ml_);
    if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY)
      return fail(pa_strerror(pa_context_errno(c->ctx_)));
    return c;
  }

  ~Connection() {
    if (running_) {
      {
        Lock lk(ml_);
        release_context();
      }
      pa_threaded_mainloop_stop(ml_);
    } else {
      release_context();
    }
    if (ml_) pa_threaded_mainloop_free(ml_);
  }

  pa_threaded_mainloop* loop() const { return ml_; }
  pa_context* ctx() const { return ctx_; }
  // Call with the loop locked.
  int error() const { return pa_context_errno(ctx_); }

  // Starts a request with the loop locked and waits (unlocked) for its callback to signal `w`,
  // until `deadline` at most. On time-out the request is cancelled, so its callback never runs
  // later.
  template <class Start>
  Result<void> request(Waiter& w, Deadline deadline, Start start) {
    pa_operation* op;
    {
      Lock lk(ml_);
      op = start();
      if (!op) return fail(pa_strerror(error()));
    }
    bool answered = w.wait_until(deadline);
    Lock lk(ml_);
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) return fail(std::string(audio_text::kNoAnswerInTime));
    return {};
  }

 private:
  static void on_state(pa_context* c, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->state_changed_.notify();
        break;
      default:
        break;
    }
  }

  void release_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool running_ = false;
  Waiter state_changed_;
};

struct Source {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

Source to_source(const pa_source_info* i) {
  Source s;
  s.name = i->name ? i->name : "";
  s.description = i->description ? i->description : "";
  s.spec = i->sample_spec;
  s.map = i->channel_map;
  return s;
}

Result<std::vector<Source>> list_sources(Connection& conn, Deadline deadline) {
  struct Acc {
    Waiter w;
    std::vector<Source> out;
    int err = 0;
  } acc;
  auto sent = conn.request(acc.w, deadline, [&] {
    return pa_context_get_source_info_list(
        conn.ctx(),
        [](pa_context* c, const pa_source_info* i, int eol, void* ud) {
          auto* a = static_cast<Acc*>(ud);
          if (eol < 0) a->err = pa_context_errno(c);
          if (eol != 0) return a->w.notify();
          if (i) a->out.push_back(to_source(i));
        },
        &acc);
  });
  if (!sent) return fail(sent.error());
  if (acc.err) return fail(pa_strerror(acc.err));
  return std::move(acc.out);
}

// None when no source has this name.
Result<std::optional<Source>> source_by_name(Connection& conn, const std::string& name,
                                             Deadline deadline) {
  struct Acc {
    Waiter w;
    std::optional<Source> out;
    int err = 0;
  } acc;
  auto sent = conn.request(acc.w, deadline, [&] {
    return pa_context_get_source_info_by_name(
        conn.ctx(), name.c_str(),
        [](pa_context* c, const pa_source_info* i, int eol, void* ud) {
          auto* a = static_cast<Acc*>(ud);
          if (eol < 0) a->err = pa_context_errno(c);
          if (eol != 0) return a->w.notify();
          if (i) a->out = to_source(i);
        },
        &acc);
  });
  if (!sent) return fail(sent.error());
  if (acc.err == PA_ERR_NOENTITY) return std::optional<Source>();
  if (acc.err) return fail(pa_strerror(acc.err));
  return std::move(acc.out);
}

std::string device_error_text(int err) {
  switch (err) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return std::string(audio_text::kDeviceGone);
    default:
      return audio_text::backend_specific(pa_strerror(err));
  }
}

std::string build_error_text(int err) {
  switch (err) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return std::string(audio_text::kDeviceGone);
    case PA_ERR_NOTSUPPORTED:
      return std::string(audio_text::kConfigNotSupported);
    case PA_ERR_INVALID:
      return std::string(audio_text::kInvalidArgument);
    default:
      return audio_text::backend_specific(pa_strerror(err));
  }
}

class PulseStream : public InputStream {
 public:
  PulseStream(std::unique_ptr<Connection> conn, SampleFormat format, InputCallbacks cb)
      : conn_(std::move(conn)), format_(format), cb_(std::move(cb)) {}

  ~PulseStream() override {
    {
      Connection::Lock lk(conn_->loop());
      if (s_) {
        pa_stream_set_state_callback(s_, nullptr, nullptr);
        pa_stream_set_read_callback(s_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
        pa_stream_unref(s_);
        s_ = nullptr;
      }
    }
    conn_.reset();
  }

  Status connect(const Source& src, const InputConfig& cfg, Deadline deadline) {
    pa_sample_spec ss{};
    ss.format = cfg.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    ss.rate = cfg.sample_rate;
    ss.channels = static_cast<uint8_t>(cfg.channels);
    // The source's own channel map keeps the server from remixing what it records.
    pa_channel_map map = src.map;
    const pa_channel_map* map_ptr = nullptr;
    if (map.channels == ss.channels && pa_channel_map_valid(&map)) {
      map_ptr = &map;
    } else if (pa_channel_map_init_auto(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT)) {
      map_ptr = &map;
    }
    {
      Connection::Lock lk(conn_->loop());
      if (!pa_sample_spec_valid(&ss)) return fail(std::string(audio_text::kConfigNotSupported));
      s_ = pa_stream_new(conn_->ctx(), "Murmurline capture", &ss, map_ptr);
      if (!s_) return fail(build_error_text(conn_->error()));
      pa_stream_set_state_callback(s_, &PulseStream::on_state, this);
      pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.tlength = static_cast<uint32_t>(-1);
      attr.prebuf = static_cast<uint32_t>(-1);
      attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                  PA_STREAM_ADJUST_LATENCY);
      if (pa_stream_connect_record(s_, src.name.c_str(), &attr, flags) < 0)
        return fail(build_error_text(conn_->error()));
    }
    if (!settled_.wait_until(deadline))
      return fail(audio_text::backend_specific(audio_text::kNoAnswerInTime));
    Connection::Lock lk(conn_->loop());
    if (pa_stream_get_state(s_) != PA_STREAM_READY) return fail(build_error_text(conn_->error()));
    return {};
  }

  Status play(Deadline deadline) override {
    struct Acc {
      Waiter w;
      int success = 0;
    } acc;
    auto sent = conn_->request(acc.w, deadline, [&] {
      playing_ = true;
      return pa_stream_cork(
          s_, 0,
          [](pa_stream*, int success, void* ud) {
            auto* a = static_cast<Acc*>(ud);
            a->success = success;
            a->w.notify();
          },
          &acc);
    });
    if (!sent) return fail(audio_text::backend_specific(sent.error()));
    if (acc.success) return {};
    Connection::Lock lk(conn_->loop());
    int err = conn_->error();
    if (err == PA_ERR_NOENTITY || err == PA_ERR_KILLED)
      return fail(std::string(audio_text::kStreamDeviceGone));
    return fail(audio_text::backend_specific(pa_strerror(err)));
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
      case PA_STREAM_TERMINATED:
        self->settled_.notify();
        break;
      case PA_STREAM_FAILED:
        self->settled_.notify();
        // A source that goes away kills the stream (we never let the server move it).
        if (self->playing_ && !self->failed_ && self->cb_.on_error) {
          self->failed_ = true;
          try {
            self->cb_.on_error(device_error_text(pa_context_errno(pa_stream_get_context(s))));
          } catch (...) {
          }
        }
        break;
      default:
        break;
    }
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_peek(s, &data, &n) == 0 && n > 0) {
      if (data) self->deliver(data, n);  // a null pointer is a hole in the record stream
      pa_stream_drop(s);
    }
  }

  // Copied so the callback always sees aligned, whole samples.
  void deliver(const void* data, size_t bytes) {
    try {
      if (format_ == SampleFormat::I16) {
        i16_.resize(bytes / sizeof(int16_t));
        std::memcpy(i16_.data(), data, i16_.size() * sizeof(int16_t));
        if (cb_.on_i16) cb_.on_i16(i16_);
      } else {
        f32_.resize(bytes / sizeof(float));
        std::memcpy(f32_.data(), data, f32_.size() * sizeof(float));
        if (cb_.on_f32) cb_.on_f32(f32_);
      }
    } catch (...) {
      // Nothing may unwind through the sound server's thread; the block is lost.
    }
  }

  std::unique_ptr<Connection> conn_;
  pa_stream* s_ = nullptr;
  SampleFormat format_;
  InputCallbacks cb_;
  Waiter settled_;
  // Touched with the loop locked or on its thread only.
  bool playing_ = false;
  bool failed_ = false;
  std::vector<float> f32_;
  std::vector<int16_t> i16_;
};

InputDevice device_of(const Source& s) {
  InputDevice d;
  d.name = s.name;
  d.label = s.description.empty() ? s.name : s.description;
  return d;
}

// Keeps the list of sources current on a PulseAudio thread of its own: one connection for the
// life of the backend, subscribed to source events; each event, and each (re)connection, fetches
// the whole list again and publishes it. When the server goes away the list is forgotten and the
// connection tried again every second. A server that hangs only keeps the list from changing:
// nobody waits for it. `mu_` (a leaf) guards what is published; the rest is touched by the
// starter thread before it starts the loop, then on the loop's thread or with the loop locked.
//
// The backend is made at start-up on the main thread, before the first window shows: opening the
// client library and reaching for the server happen on a short-lived starter thread instead, which
// the destructor waits for before it stops the loop.
class DeviceWatch {
 public:
  DeviceWatch() {
    std::promise<void> done;
    started_ = done.get_future();
    try {
      rt::spawn("pulse-start", [this, done = std::move(done)]() mutable {
        start();
        done.set_value();
      }).detach();
    } catch (const std::system_error&) {
      start();  // the promise went with the thread that never ran: `started_` is ready
    }
  }

  ~DeviceWatch() {
    started_.wait();
    if (!ml_) return;
    {
      Connection::Lock lk(ml_);
      if (retry_) pa_threaded_mainloop_get_api(ml_)->time_free(retry_);
      retry_ = nullptr;
      drop_context();
    }
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  Result<std::vector<InputDevice>> snapshot() {
    std::lock_guard lk(mu_);
    if (!known_) return fail(why_unknown_);
    return list_;
  }

 private:
  void start() {
    if (auto loaded = load_pulse(); !loaded) {
      forget(loaded.error());
      return;
    }
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) {
      forget("could not create the PulseAudio main loop");
      return;
    }
    pa_threaded_mainloop_set_name(ml_, "pulse-devices");
    connect();  // the loop's thread does not run yet: no lock needed
    if (pa_threaded_mainloop_start(ml_) < 0) {
      drop_context();
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
      forget("could not start the PulseAudio thread");
    }
  }

  void connect() {
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Murmurline devices");
    if (!ctx_) {
      forget("could not create a PulseAudio context");
      return retry_later();
    }
    pa_context_set_state_callback(ctx_, &DeviceWatch::on_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      forget(pa_strerror(pa_context_errno(ctx_)));
      retry_later();
    }
  }

  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // The context is replaced from a timer, never inside its own callbacks.
  void retry_later() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
    timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), kReconnectUsec);
    if (retry_) {
      api->time_restart(retry_, &tv);
    } else {
      retry_ = api->time_new(api, &tv, &DeviceWatch::on_retry, this);
    }
  }

  static void on_retry(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* ud) {
    auto* self = static_cast<DeviceWatch*>(ud);
    api->time_free(e);
    self->retry_ = nullptr;
    self->drop_context();
    self->connect();
  }

  static void on_state(pa_context* c, void* ud) {
    auto* self = static_cast<DeviceWatch*>(ud);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(c, &DeviceWatch::on_event, self);
        if (pa_operation* op =
                pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
          pa_operation_unref(op);
        self->refresh();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->forget(pa_strerror(pa_context_errno(c)));
        self->retry_later();
        break;
      default:
        break;
    }
  }

  static void on_event(pa_context*, pa_subscription_event_type_t t, uint32_t, void* ud) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE)
      static_cast<DeviceWatch*>(ud)->refresh();
  }

  // The server answers requests in order, so the entries of two fetches never interleave.
  void refresh() {
    building_.clear();
    if (pa_operation* op = pa_context_get_source_info_list(ctx_, &DeviceWatch::on_source, this))
      pa_operation_unref(op);
  }

  static void on_source(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* self = static_cast<DeviceWatch*>(ud);
    if (eol == 0) {
      if (i) self->building_.push_back(device_of(to_source(i)));
      return;
    }
    if (eol > 0) {
      std::lock_guard lk(self->mu_);
      self->list_ = std::move(self->building_);
      self->known_ = true;
    }
    self->building_.clear();
  }

  void forget(std::string why) {
    std::lock_guard lk(mu_);
    known_ = false;
    list_.clear();
    why_unknown_ = std::move(why);
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* retry_ = nullptr;
  std::vector<InputDevice> building_;

  std::mutex mu_;
  bool known_ = false;
  std::vector<InputDevice> list_;
  std::string why_unknown_ = "no answer from the sound server yet";

  // Ready once the starter thread has left `start` (or never ran); the destructor waits for it.
  std::future<void> started_;
};

class PulseBackend : public AudioBackend {
 public:
  Result<std::vector<InputDevice>> known_input_devices() override { return watch_.snapshot(); }

  Result<std::vector<InputDevice>> input_devices(Deadline deadline) override {
    auto conn = Connection::open(deadline);
    if (!conn) return fail(conn.error());
    auto sources = list_sources(**conn, deadline);
    if (!sources) return fail(sources.error());
    std::vector<InputDevice> out;
    for (auto& s : *sources) out.push_back(device_of(s));
    return out;
  }

  Result<std::optional<InputDevice>> default_input_device(Deadline deadline) override {
    auto conn = Connection::open(deadline);
    if (!conn) return fail(conn.error());
    struct Acc {
      Waiter w;
      std::string name;
    } acc;
    auto sent = (*conn)->request(acc.w, deadline, [&] {
      return pa_context_get_server_info((*conn)->ctx(),
                                        [](pa_context*, const pa_server_info* i, void* ud) {
                                          auto* a = static_cast<Acc*>(ud);
                                          if (i && i->default_source_name)
                                            a->name = i->default_source_name;
                                          a->w.notify();
                                        },
                                        &acc);
    });
    if (!sent) return fail(sent.error());
    if (acc.name.empty()) return std::optional<InputDevice>();
    auto src = source_by_name(**conn, acc.name, deadline);
    if (!src) return fail(src.error());
    if (!*src) return std::optional<InputDevice>();
    return std::optional<InputDevice>(device_of(**src));
  }

  Result<InputConfig> default_input_config(const InputDevice& device, Deadline deadline) override {
    if (!device.name) return fail(std::string(audio_text::kDeviceGone));
    auto conn = Connection::open(deadline);
    if (!conn) return fail(audio_text::backend_specific(conn.error()));
    auto src = source_by_name(**conn, *device.name, deadline);
    if (!src) return fail(audio_text::backend_specific(src.error()));
    if (!*src) return fail(std::string(audio_text::kDeviceGone));
    InputConfig cfg;
    cfg.sample_rate = (*src)->spec.rate;
    cfg.channels = (*src)->spec.channels;
    // PulseAudio delivers any sample format a client asks for. The source's own format is kept
    // when it is one the capture reads; for any other (24- or 32-bit integer, A-law, …) the
    // server's float conversion is the source's default configuration for us.
    cfg.format = (*src)->spec.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
    return cfg;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                          const InputConfig& config,
                                                          InputCallbacks callbacks,
                                                          Deadline deadline) override {
    if (!device.name) return fail(std::string(audio_text::kDeviceGone));
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
      return fail(std::string(audio_text::kConfigNotSupported));
    auto conn = Connection::open(deadline);
    if (!conn) return fail(audio_text::backend_specific(conn.error()));
    auto src = source_by_name(**conn, *device.name, deadline);
    if (!src) return fail(audio_text::backend_specific(src.error()));
    if (!*src) return fail(std::string(audio_text::kDeviceGone));
    auto stream =
        std::make_unique<PulseStream>(std::move(*conn), config.format, std::move(callbacks));
    if (auto st = stream->connect(**src, config, deadline); !st) return fail(st.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  DeviceWatch watch_;
};

}  // namespace

std::shared_ptr<AudioBackend> pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace platform
