#include "platform/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connect or one request to the sound server may take before we give up.
constexpr auto kServerTimeout = std::chrono::seconds(3);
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
  static Result<std::unique_ptr<Connection>> open() {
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
    if (!c->state_changed_.wait_until(Clock::now() + kServerTimeout))
      return fail("the sound server did not answer in time");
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

  // Starts a request with the loop locked and waits (unlocked) for its callback to signal `w`.
  // On time-out the request is cancelled, so its callback never runs later. An empty optional
  // means the request could not even be sent; then `error()` tells why.
  template <class Start>
  Result<void> request(Waiter& w, Start start) {
    pa_operation* op;
    {
      Lock lk(ml_);
      op = start();
      if (!op) return fail(pa_strerror(error()));
    }
    bool answered = w.wait_until(Clock::now() + kServerTimeout);
    Lock lk(ml_);
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) return fail("the sound server did not answer in time");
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

Result<std::vector<Source>> list_sources(Connection& conn) {
  struct Acc {
    Waiter w;
    std::vector<Source> out;
    int err = 0;
  } acc;
  auto sent = conn.request(acc.w, [&] {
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
Result<std::optional<Source>> source_by_name(Connection& conn, const std::string& name) {
  struct Acc {
    Waiter w;
    std::optional<Source> out;
    int err = 0;
  } acc;
  auto sent = conn.request(acc.w, [&] {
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

  Status connect(const Source& src, const InputConfig& cfg) {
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
    if (!settled_.wait_until(Clock::now() + kServerTimeout))
      return fail(audio_text::backend_specific("the sound server did not answer in time"));
    Connection::Lock lk(conn_->loop());
    if (pa_stream_get_state(s_) != PA_STREAM_READY) return fail(build_error_text(conn_->error()));
    return {};
  }

  Status play() override {
    struct Acc {
      Waiter w;
      int success = 0;
    } acc;
    auto sent = conn_->request(acc.w, [&] {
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

// Runs `f` on a short-lived thread of its own and waits for it, so that not even the setup of a
// connection runs on the caller's thread (which may be the GUI's main thread). Every step inside
// is bounded in time.
template <class F>
auto off_thread(F&& f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  std::thread worker([&] {
    try {
      out.emplace(f());
    } catch (const std::exception& e) {
      out.emplace(std::unexpected<std::string>(e.what()));
    }
  });
  worker.join();
  return std::move(*out);
}

class PulseBackend : public AudioBackend {
 public:
  Result<std::vector<InputDevice>> input_devices() override {
    return off_thread([&] { return input_devices_here(); });
  }
  Result<std::optional<InputDevice>> default_input_device() override {
    return off_thread([&] { return default_input_device_here(); });
  }
  Result<InputConfig> default_input_config(const InputDevice& device) override {
    return off_thread([&] { return default_input_config_here(device); });
  }
  // Only ever called on a capture thread of its own, never on a GUI loop.
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                          const InputConfig& config,
                                                          InputCallbacks callbacks) override {
    return build_input_stream_here(device, config, std::move(callbacks));
  }

 private:
  Result<std::vector<InputDevice>> input_devices_here() {
    auto conn = Connection::open();
    if (!conn) return fail(conn.error());
    auto sources = list_sources(**conn);
    if (!sources) return fail(sources.error());
    std::vector<InputDevice> out;
    for (auto& s : *sources) out.push_back(device_of(s));
    return out;
  }

  Result<std::optional<InputDevice>> default_input_device_here() {
    auto conn = Connection::open();
    if (!conn) return fail(conn.error());
    struct Acc {
      Waiter w;
      std::string name;
    } acc;
    auto sent = (*conn)->request(acc.w, [&] {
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
    auto src = source_by_name(**conn, acc.name);
    if (!src) return fail(src.error());
    if (!*src) return std::optional<InputDevice>();
    return std::optional<InputDevice>(device_of(**src));
  }

  Result<InputConfig> default_input_config_here(const InputDevice& device) {
    if (!device.name) return fail(std::string(audio_text::kDeviceGone));
    auto conn = Connection::open();
    if (!conn) return fail(audio_text::backend_specific(conn.error()));
    auto src = source_by_name(**conn, *device.name);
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

  Result<std::unique_ptr<InputStream>> build_input_stream_here(const InputDevice& device,
                                                               const InputConfig& config,
                                                               InputCallbacks callbacks) {
    if (!device.name) return fail(std::string(audio_text::kDeviceGone));
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
      return fail(std::string(audio_text::kConfigNotSupported));
    auto conn = Connection::open();
    if (!conn) return fail(audio_text::backend_specific(conn.error()));
    auto src = source_by_name(**conn, *device.name);
    if (!src) return fail(audio_text::backend_specific(src.error()));
    if (!*src) return fail(std::string(audio_text::kDeviceGone));
    auto stream =
        std::make_unique<PulseStream>(std::move(*conn), config.format, std::move(callbacks));
    if (auto st = stream->connect(**src, config); !st) return fail(st.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  static InputDevice device_of(const Source& s) {
    InputDevice d;
    d.name = s.name;
    d.label = s.description.empty() ? s.name : s.description;
    return d;
  }
};

}  // namespace

std::shared_ptr<AudioBackend> pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace platform
