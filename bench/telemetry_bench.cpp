// Cost of `Telemetry::track` on the calling thread while the telemetry thread is stuck in an
// upload: the API base points at a loopback socket that accepts connections (its backlog) but
// never answers, so after the first batch of 20 the worker waits out its 10 s request time-out
// and every later event piles up in the channel. Each call is timed on its own; the median and
// the 99th percentile of 1,000,000 calls are reported as counters (they include one pair of
// steady_clock reads, reported as "clock_ns").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/telemetry.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket nobody accepts from: connections complete, requests get no answer.
std::string silent_server() {
  static int fd = -1;
  static int port = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

telemetry::Telemetry start_stuck_worker() {
  setenv("BROOKVALE_API_BASE", silent_server().c_str(), 1);
  char tmpl[] = "/tmp/mmbench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto t = telemetry::Telemetry::start(dir, "murmurline", "0.10.0", true);
  // Let the first batch go out so the worker is inside its request for the whole run.
  for (int i = 0; i < 20; ++i) t.track("warm_up");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return t;
}

void report(benchmark::State& state, std::vector<int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return static_cast<double>(ns[static_cast<size_t>(q * (ns.size() - 1))]);
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.counters["p999_ns"] = at(0.999);
  state.counters["max_ns"] = static_cast<double>(ns.back());
  std::vector<int64_t> clock_ns(100000);
  for (auto& c : clock_ns) {
    auto a = Clock::now();
    auto b = Clock::now();
    c = (b - a).count();
  }
  std::sort(clock_ns.begin(), clock_ns.end());
  state.counters["clock_ns"] = static_cast<double>(clock_ns[clock_ns.size() / 2]);
}

void BM_TrackWhileUploadHangs(benchmark::State& state) {
  static telemetry::Telemetry t = start_stuck_worker();
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    auto a = Clock::now();
    t.track("live_start");
    auto b = Clock::now();
    ns.push_back((b - a).count());
  }
  report(state, ns);
}
BENCHMARK(BM_TrackWhileUploadHangs)->Iterations(1000000)->Unit(benchmark::kNanosecond);

void BM_TrackValueWhileUploadHangs(benchmark::State& state) {
  static telemetry::Telemetry t = start_stuck_worker();
  std::vector<int64_t> ns;
  ns.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    auto a = Clock::now();
    t.track_value("live_stop", 1234.5);
    auto b = Clock::now();
    ns.push_back((b - a).count());
  }
  report(state, ns);
}
BENCHMARK(BM_TrackValueWhileUploadHangs)->Iterations(1000000)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  // The telemetry threads are still inside their requests: end like the application does.
  std::_Exit(0);
}
