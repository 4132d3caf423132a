// Test doubles for the telemetry tests: an HTTP server on 127.0.0.1 (ephemeral port) that records
// every request and answers from a script, an address where nothing listens, a settable clock and
// a guard that restores environment variables. The server's handlers run on its own threads; the
// recorded requests and the script sit behind one mutex.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace telemetry_test {

struct Answer {
  int status = 204;
  bool hang = false;  // hold the request until `release()`, then answer with `status`
};

struct Request {
  std::string path;
  std::string body;
  std::string content_type;
  bool has_expect = false;
  bool has_user_agent = false;
};

class TestServer {
 public:
  TestServer() {
    // A proxy configured on a developer's machine must not see loopback requests.
    setenv("NO_PROXY", "127.0.0.1", 1);
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::unique_lock lk(mu_);
        requests_.push_back(Request{req.path, req.body, req.get_header_value("Content-Type"),
                                    req.has_header("Expect"), req.has_header("User-Agent")});
        if (!script_.empty()) {
          answer = script_.front();
          script_.pop_front();
        } else {
          answer = default_;
        }
        cv_.notify_all();
        if (answer.hang) cv_.wait(lk, [&] { return released_; });
      }
      res.status = answer.status;
    });
    running_.start(server_);
  }
  ~TestServer() {
    release();
    running_.stop();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string base() const { return running_.base(); }

  // Answers for the next requests, in order; then `default_answer`.
  void script(std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  void default_answer(Answer a) {
    std::lock_guard lk(mu_);
    default_ = a;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Waits until `n` requests have arrived (the limit only keeps a broken test from hanging).
  std::vector<Request> wait_for(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  testing_support::LoopbackServer running_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::deque<Answer> script_;
  Answer default_;
  bool released_ = false;
};

// An address on 127.0.0.1 where nothing listens: connections are refused at once.
inline std::string refused_base() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Monotonic time that moves only when the test says so.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return base_ + std::chrono::milliseconds(ms_.load());
  }
  void advance(long ms) { ms_ += ms; }
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<long> ms_{0};
};

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old)
        setenv(name.c_str(), old->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace telemetry_test
