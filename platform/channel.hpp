// Unbounded many-producer, one-consumer channel.
//
// Senders are copyable and counted; when the last one is gone the receiver sees
// `RecvError::Disconnected` once the queue is drained. When the receiver is gone, `send` fails
// and hands the value back. Any thread may send; one thread receives. The queue and the two
// counters sit behind one mutex (no other lock is ever taken while it is held).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace chan {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <class T>
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Fails with the value when the receiver is gone (or this sender is empty).
  std::expected<void, T> send(T value) const {
    if (!s_) return std::unexpected<T>(std::move(value));
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return std::unexpected<T>(std::move(value));
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return {};
  }

  bool connected() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->receiver_alive;
  }
  explicit operator bool() const { return s_ != nullptr; }

  // Drops this sender (the receiver sees the disconnect once no sender is left).
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  template <class Clock, class Dur>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    if (!s_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_until(lk, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; }))
      return std::unexpected(RecvError::Timeout);
    if (auto v = pop_locked()) return std::move(*v);
    return std::unexpected(RecvError::Disconnected);
  }

  template <class Rep, class Per>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Per> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  std::expected<T, RecvError> try_recv() {
    if (!s_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lk(s_->mu);
    if (auto v = pop_locked()) return std::move(*v);
    return std::unexpected(s_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Drops the receiving side like `close`, but hands back what was still queued, in order (a
  // consumer that must answer each queued request before it goes).
  std::deque<T> close_and_take() {
    std::deque<T> taken;
    if (!s_) return taken;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      taken.swap(s_->queue);
    }
    s_.reset();
    return taken;
  }

  // Drops the receiving side: later sends fail, queued values are destroyed.
  void close() {
    if (!s_) return;
    std::deque<T> drop;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      drop.swap(s_->queue);
    }
    s_.reset();
  }

 private:
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace chan
