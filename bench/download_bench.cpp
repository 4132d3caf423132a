// Download throughput: the model download task against `curl -o`, both fetching the same 1 GB
// file from the same loopback server, plus the download's peak memory above idle.
//
// The server runs in a child process forked before any thread starts, so its buffers never
// count towards this process's memory. Each side runs three times, alternating; the best wall
// time of each is compared. Peak memory is the resident high-water mark (VmHWM, reset through
// /proc/self/clear_refs before each run) minus the resident size just before the run.
//
// Usage: download_bench [size in MiB, default 1024] [scratch folder, default the temp folder]
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_core/models_download.hpp"
#include "platform/recording_app.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long proc_status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// The child: serves `file` at /models/ggml-tiny.bin, writes its port to `port_fd`.
[[noreturn]] void serve(const fs::path& file, int port_fd) {
  httplib::Server server;
  server.Get("/models/ggml-tiny.bin", [&](const httplib::Request&, httplib::Response& res) {
    auto size = fs::file_size(file);
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream",
                             [in](size_t off, size_t len, httplib::DataSink& sink) {
                               static thread_local std::vector<char> buf(1 << 20);
                               in->seekg(static_cast<std::streamoff>(off));
                               size_t n = std::min(len, buf.size());
                               in->read(buf.data(), static_cast<std::streamsize>(n));
                               return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(1);
  close(port_fd);
  server.listen_after_bind();
  _exit(0);
}

double run_curl(const std::string& url, const fs::path& out) {
  std::string o = out.string();
  std::vector<char*> argv = {const_cast<char*>("curl"),      const_cast<char*>("-s"),
                             const_cast<char*>("-o"),        o.data(),
                             const_cast<char*>(url.c_str()), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  scratch /= fmt::format("mm-download-bench-{}", getpid());
  fs::create_directories(scratch);
  const fs::path source = scratch / "source.bin";
  {
    std::ofstream f(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t x = 12345;
    for (uint64_t i = 0; i < mib; ++i) {
      for (auto& c : block) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const uint64_t size = mib << 20;

  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    serve(source, fds[1]);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  close(fds[0]);
  const std::string base = fmt::format("http://127.0.0.1:{}/models", port);

  platform::RecordingApp app(scratch / "config");
  auto cfg = models::DownloadConfig::built_in();
  cfg.models_url = base;
  const fs::path target = scratch / "config/models/ggml-tiny.bin";
  const fs::path curl_out = scratch / "curl.bin";

  std::vector<double> ours, theirs;
  long peak_above_idle = 0;
  for (int round = 0; round < 3; ++round) {
    long idle = proc_status_kib("VmRSS:");
    reset_peak();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto t0 = Clock::now();
    auto r = models::download(app, "tiny", flag, cfg);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    long peak = proc_status_kib("VmHWM:");
    if (!r || fs::file_size(*r) != size) {
      fmt::print(stderr, "download failed: {}\n", r ? "wrong size" : r.error());
      kill(server, SIGTERM);
      return 1;
    }
    peak_above_idle = std::max(peak_above_idle, peak - idle);
    fs::remove(target);
    app.clear();

    double t = run_curl(base + "/ggml-tiny.bin", curl_out);
    if (t < 0 || fs::file_size(curl_out) != size) {
      fmt::print(stderr, "curl failed\n");
      kill(server, SIGTERM);
      return 1;
    }
    theirs.push_back(t);
    fs::remove(curl_out);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(scratch);

  double best_ours = *std::min_element(ours.begin(), ours.end());
  double best_curl = *std::min_element(theirs.begin(), theirs.end());
  double mb = static_cast<double>(size) / 1e6;
  fmt::print("file: {} MiB from 127.0.0.1, 3 runs each\n", mib);
  fmt::print("download task: best {:.3f} s ({:.0f} MB/s); runs {:.3f}\n", best_ours, mb / best_ours,
             fmt::join(ours, " "));
  fmt::print("curl -o:       best {:.3f} s ({:.0f} MB/s); runs {:.3f}\n", best_curl, mb / best_curl,
             fmt::join(theirs, " "));
  fmt::print("wall-time ratio (task / curl): {:.3f} (goal <= 1.1)\n", best_ours / best_curl);
  fmt::print("peak memory above idle during the download: {:.1f} MiB (goal < 64)\n",
             peak_above_idle / 1024.0);
  return 0;
}
