// Runs a cpp-httplib server (plain or TLS) on 127.0.0.1 at an ephemeral port, on a thread of its
// own, until stopped or destroyed. The test registers its handlers before `start`; the handlers
// then run on the server's threads. Header-only: only the test folders that link cpp-httplib
// include it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds `server` (which must outlive this) and returns once it accepts connections.
  void start(httplib::Server& server) {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: no port");
    server_ = &server;
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    // `stop` is lost on a server whose accept loop has not begun yet.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_ = nullptr;
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or another scheme).
  std::string base(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testing_support
