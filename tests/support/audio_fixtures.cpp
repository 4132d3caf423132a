#include "tests/support/audio_fixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

void run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("run_tool: empty command");
  // The tool's stdout and stderr go to a temporary file so a failure can show them.
  char log_name[] = "/tmp/mmtool-XXXXXX";
  const int log_fd = mkstemp(log_name);
  if (log_fd < 0) throw std::runtime_error("run_tool: mkstemp failed");
  unlink(log_name);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close(log_fd);
    throw std::runtime_error(argv[0] + ": cannot start: " + std::strerror(rc));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string output;
  lseek(log_fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(log_fd, buf, sizeof buf)) > 0;) output.append(buf, n);
  close(log_fd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + "\n" + output);
  }
}

bool audio_tools_available() {
  for (const char* tool : {"sox", "espeak-ng", "ffmpeg"}) {
    bool found = false;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size() && !found) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const fs::path candidate = fs::path(dirs.substr(start, end - start)) / tool;
      found = access(candidate.c_str(), X_OK) == 0;
      start = end + 1;
    }
    if (!found) return false;
  }
  return true;
}

fs::path speech_wav(const fs::path& dir, const std::string& name, const std::string& text, int rate,
                    int channels) {
  fs::create_directories(dir);
  const fs::path raw = dir / (name + ".espeak.wav");
  const fs::path out = dir / name;
  run_tool({"espeak-ng", "-v", "en-us", "-s", "160", "-w", raw.string(), "--", text});
  run_tool({"sox", "-D", raw.string(), "-b", "16", "-r", std::to_string(rate), "-c",
            std::to_string(channels), out.string()});
  fs::remove(raw);
  return out;
}

fs::path tone_wav(const fs::path& dir, const std::string& name, double seconds, int rate,
                  int channels, double freq_hz) {
  fs::create_directories(dir);
  const fs::path out = dir / name;
  std::vector<std::string> cmd = {"sox", "-D", "-n", "-b", "16", "-r", std::to_string(rate), "-c",
                                  std::to_string(channels), out.string(), "synth",
                                  // Locale-independent: std::to_string of a double writes
                                  // "0,500000" where the decimal separator is a comma.
                                  fmt::format("{}", seconds), "sine", fmt::format("{}", freq_hz)};
  if (channels == 2) {
    // Left: the tone at half scale; right: silence.
    cmd.insert(cmd.end(), {"sine", "0", "vol", "0.5"});
  } else {
    cmd.insert(cmd.end(), {"vol", "0.5"});
  }
  run_tool(cmd);
  return out;
}

fs::path ffmpeg_convert(const fs::path& input, const fs::path& output,
                        const std::vector<std::string>& args) {
  fs::create_directories(output.parent_path());
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                  "error",  "-y",       "-i",           input.string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(output.string());
  run_tool(cmd);
  return output;
}

namespace {
uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
}  // namespace

std::vector<float> read_pcm16_wav(const fs::path& path, int* rate, int* channels) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error("not a WAV file: " + path.string());
  std::size_t at = 12;
  int ch = 0;
  std::vector<float> out;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = le32(p + at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      const uint16_t format = le16(p + body);
      ch = le16(p + body + 2);
      if (rate) *rate = static_cast<int>(le32(p + body + 4));
      if (channels) *channels = ch;
      // 1 = PCM; 0xFFFE = extensible (sox writes it for more than two channels).
      if ((format != 1 && format != 0xFFFE) || le16(p + body + 14) != 16)
        throw std::runtime_error("not 16-bit PCM: " + path.string());
    } else if (id == "data") {
      const std::size_t n = std::min(size, bytes.size() - body) / 2;
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<int16_t>(le16(p + body + 2 * i));
        out.push_back(static_cast<float>(s) * (1.0f / 32768.0f));
      }
      return out;
    }
    at = body + size + (size & 1);
  }
  throw std::runtime_error("no data chunk: " + path.string());
}

}  // namespace testing_support
