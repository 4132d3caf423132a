#include "app_core/models_download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app_core/models.hpp"
#include "app_core/models_http.hpp"
#include "app_core/modules.hpp"
#include "config/app_config.hpp"
#include "platform/curl.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace models {

namespace {

std::mutex g_config_mu;
std::optional<DownloadConfig> g_config_override;

using platform::os_error;
using platform::files::Fd;

// Closes `fd` now, failing with the OS error text.
Status close_file(Fd& fd) {
  if (int err = fd.close(); err != 0) return fail(os_error(err));
  return {};
}

// Writes all of `n` bytes at `p`, failing with the OS error text.
Status write_all(int fd, const char* p, size_t n) {
  if (int err = platform::files::write_all(fd, std::string_view(p, n)); err != 0)
    return fail(os_error(err));
  return {};
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes FIRST-LAST/COMPLETE" or "bytes */COMPLETE" (COMPLETE may be "*").
struct ContentRange {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;
  std::optional<uint64_t> complete;
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = trim_ascii(v);
  if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes ")) return std::nullopt;
  v = trim_ascii(v.substr(6));
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = v.substr(0, slash), complete = v.substr(slash + 1);
  ContentRange cr;
  if (complete != "*") {
    cr.complete = parse_u64(complete);
    if (!cr.complete) return std::nullopt;
  }
  if (range != "*") {
    size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    cr.first = parse_u64(range.substr(0, dash));
    cr.last = parse_u64(range.substr(dash + 1));
    if (!cr.first || !cr.last) return std::nullopt;
  }
  return cr;
}

// The validator (ETag, else Last-Modified) of the response that began a partial file is kept
// with the file as an extended attribute, so a later attempt, in this process or the next,
// resumes with "If-Range" and a file changed on the server comes whole instead of spliced. A
// file system without user attributes keeps none, and the resume goes without "If-Range".
constexpr const char* kValidatorAttr = "user.murmurline.validator";

std::optional<std::string> read_validator(const fs::path& part) {
  char buf[512];
  ssize_t n = ::getxattr(part.c_str(), kValidatorAttr, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void keep_validator(int fd, const std::optional<std::string>& v) {
  if (v && !v->empty() && v->size() <= 512)
    (void)::fsetxattr(fd, kValidatorAttr, v->data(), v->size(), 0);
  else
    (void)::fremovexattr(fd, kValidatorAttr);
}

// One request of the download: a GET, optionally resuming from `start`.
class Transfer {
 public:
  enum class Outcome { Done, CompleteBy416, Restart, Failed };

  Transfer(platform::AppHandle& app, const std::string& id, const CancelFlag& cancel,
           const DownloadConfig& cfg, const fs::path& part, uint64_t start, const std::string& url)
      : app_(app), id_(id), cancel_(cancel), cfg_(cfg), part_(part), start_(start), url_(url) {}

  Outcome run() {
    auto easy = platform::curl::make_easy();
    if (!easy) {
      error_ = "download failed: " + easy.error();
      return Outcome::Failed;
    }
    h_ = easy->get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string range = fmt::format("{}-", start_);
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    platform::curl::Slist headers;
    if (start_ > 0) {
      curl_easy_setopt(h_, CURLOPT_RANGE, range.c_str());
      if (auto v = read_validator(part_)) {
        headers.reset(curl_slist_append(nullptr, fmt::format("If-Range: {}", *v).c_str()));
        if (headers) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers.get());
      }
    }
    // Redirects are followed only to https; the first address is the configured one.
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, cfg_.connect_timeout_s);
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, cfg_.low_speed_bytes);
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, cfg_.low_speed_time_s);
    curl_easy_setopt(h_, CURLOPT_BUFFERSIZE, 512L * 1024L);
    if (!cfg_.ca_file.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, cfg_.ca_file.c_str());
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);

    CURLcode rc = curl_easy_perform(h_);
    if (outcome_) return *outcome_;
    if (!error_.empty()) return Outcome::Failed;
    if (rc != CURLE_OK) {
      if (!opened_)
        error_ = "download failed: " + http::describe(rc, errbuf);
      else if (cancel_->load())
        error_ = "download cancelled";
      else
        error_ = "download interrupted: " + http::describe(rc, errbuf);
      return Outcome::Failed;
    }
    if (!head_seen_ && !on_final_head()) return outcome_ ? *outcome_ : Outcome::Failed;
    if (auto st = close_file(fd_); !st) {
      error_ = st.error();
      return Outcome::Failed;
    }
    // A body that ended early without the client noticing (a short 206, a server that closes
    // a body of unstated length) leaves the partial file for the next attempt to resume.
    if (complete_ && received_ != *complete_) {
      error_ = fmt::format("download interrupted: the file holds {} of its {} bytes", received_,
                           *complete_);
      return Outcome::Failed;
    }
    return Outcome::Done;
  }

  const std::string& error() const { return error_; }
  uint64_t received() const { return received_; }
  uint64_t total() const { return total_; }

 private:
  static size_t on_header(char* b, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(b, len);
    if (line.starts_with("HTTP/")) {
      t->content_range_.reset();
      t->etag_.reset();
      t->last_modified_.reset();
      t->location_seen_ = false;
      return len;
    }
    if (trim_ascii(line).empty()) {
      // End of one head: the final one unless libcurl is about to follow a redirect.
      long code = 0;
      curl_easy_getinfo(t->h_, CURLINFO_RESPONSE_CODE, &code);
      bool followed = t->location_seen_ &&
                      (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
      if (code < 200 || followed || t->head_seen_) return len;
      return t->on_final_head() ? len : 0;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = trim_ascii(line.substr(0, colon));
    std::string_view value = trim_ascii(line.substr(colon + 1));
    if (iequals(name, "content-range")) t->content_range_ = std::string(value);
    if (iequals(name, "location")) t->location_seen_ = true;
    if (iequals(name, "etag")) t->etag_ = std::string(value);
    if (iequals(name, "last-modified")) t->last_modified_ = std::string(value);
    return len;
  }

  static size_t on_data(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (!t->head_seen_ && !t->on_final_head()) return CURL_WRITEFUNC_ERROR;
    if (t->cancel_->load()) {
      t->error_ = "download cancelled";
      return CURL_WRITEFUNC_ERROR;
    }
    if (auto st = write_all(t->fd_.get(), p, len); !st) {
      t->error_ = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    t->received_ += len;
    auto now = t->cfg_.now();
    if (now - t->last_progress_ >= t->cfg_.progress_interval) {
      t->emit_progress();
      t->last_progress_ = now;
    }
    return len;
  }

  // Also called while a body stalls, so a cancel ends the wait for the next chunk. libcurl
  // calls it once more after a body of known length is complete: a cancel then comes after the
  // last chunk (or a body without data) and is not seen.
  static int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->length_ >= 0 && dlnow >= t->length_) return 0;
    if (t->opened_ && t->cancel_->load()) {
      t->error_ = "download cancelled";
      return 1;
    }
    return 0;
  }

  // The final response head is known: check it, then open or truncate the partial file.
  bool on_final_head() {
    head_seen_ = true;
    long code = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    char* eff = nullptr;
    curl_easy_getinfo(h_, CURLINFO_EFFECTIVE_URL, &eff);
    std::string where = eff ? eff : url_;
    std::optional<ContentRange> cr;
    if (content_range_) cr = parse_content_range(*content_range_);

    if (code == 416 && start_ > 0 && cr && !cr->first && cr->complete == start_) {
      // The partial file already holds the whole file.
      outcome_ = Outcome::CompleteBy416;
      received_ = total_ = start_;
      return false;
    }
    if (code == 416 && start_ > 0 && cr && !cr->first && cr->complete && *cr->complete < start_) {
      // The partial file is longer than the whole file: no resume can ever fix it.
      outcome_ = Outcome::Restart;
      return false;
    }
    if (code >= 400 && code <= 599) {
      error_ = fmt::format("download failed: HTTP status {} for url ({})", http::status_text(code),
                           where);
      return false;
    }
    bool resume = false;
    if (code == 206 && start_ > 0) {
      // The bytes asked for run from `start` to the end of the file: a range that starts
      // elsewhere or stops short of its stated end is not them.
      if (!cr || !cr->first || *cr->first != start_ ||
          (cr->complete && *cr->last + 1 != *cr->complete)) {
        // Not the bytes asked for: start over rather than splice the wrong ones in.
        outcome_ = Outcome::Restart;
        return false;
      }
      resume = true;
    } else if (code != 200) {
      error_ = fmt::format("download failed: unexpected HTTP status {} for url ({})",
                           http::status_text(code), where);
      return false;
    }

    int flags =
        resume ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    int fd = ::open(part_.c_str(), flags, 0666);
    if (fd < 0) {
      error_ = os_error(errno);
      return false;
    }
    fd_.reset(fd);
    opened_ = true;
    received_ = resume ? start_ : 0;
    curl_easy_getinfo(h_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length_);
    total_ = received_ + (length_ > 0 ? static_cast<uint64_t>(length_) : 0);
    // The finished file must hold exactly the complete length when the server stated one.
    if (resume && cr->complete)
      complete_ = cr->complete;
    else if (length_ >= 0)
      complete_ = received_ + static_cast<uint64_t>(length_);
    // A fresh file takes this response's validator; a resumed one keeps its first.
    if (!resume) keep_validator(fd_.get(), etag_ ? etag_ : last_modified_);
    last_progress_ = cfg_.now();
    return true;
  }

  void emit_progress() {
    app_.emit("model:progress", ojson{{"quant", id_}, {"received", received_}, {"total", total_}});
  }

  platform::AppHandle& app_;
  const std::string& id_;
  const CancelFlag& cancel_;
  const DownloadConfig& cfg_;
  const fs::path& part_;
  uint64_t start_;
  const std::string& url_;

  CURL* h_ = nullptr;
  Fd fd_;
  bool head_seen_ = false;
  bool opened_ = false;
  bool location_seen_ = false;
  curl_off_t length_ = -1;  // of this response's body; -1 until known
  std::optional<std::string> content_range_;
  std::optional<std::string> etag_;
  std::optional<std::string> last_modified_;
  std::optional<uint64_t> complete_;  // the whole file's stated length
  std::optional<Outcome> outcome_;
  std::string error_;
  uint64_t received_ = 0;
  uint64_t total_ = 0;
  DownloadConfig::Clock::time_point last_progress_{};
};

uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

DownloadConfig DownloadConfig::built_in() {
  DownloadConfig c;
  c.models_url = config::build::kModelsUrl;
  c.engine_pack_sha256 = config::build::kEnginePackSha256;
  return c;
}

DownloadConfig download_config() {
  std::lock_guard lk(g_config_mu);
  return g_config_override ? *g_config_override : DownloadConfig::built_in();
}

namespace testing {
void set_download_config(std::optional<DownloadConfig> cfg) {
  std::lock_guard lk(g_config_mu);
  g_config_override = std::move(cfg);
}
}  // namespace testing

Result<fs::path> download(platform::AppHandle& app, const std::string& id,
                          const CancelFlag& cancel) {
  return download(app, id, cancel, download_config());
}

Result<fs::path> download(platform::AppHandle& app, const std::string& id, const CancelFlag& cancel,
                          const DownloadConfig& cfg) {
  auto target = model_file(app, id);
  if (!target) return fail(target.error());
  if (target->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return fail(os_error(ec));
  }
  fs::path part = *target;
  part += ".part";
  uint64_t start = file_size_or_zero(part);

  std::string name = target->filename().native();
  if (name.empty() || !utf8::valid(name)) return fail("bad model path");
  std::string url = fmt::format("{}/{}", cfg.models_url, name);

  uint64_t received = 0, total = 0;
  for (int attempt = 0;; ++attempt) {
    Transfer t(app, id, cancel, cfg, part, start, url);
    auto outcome = t.run();
    if (outcome == Transfer::Outcome::Restart && attempt == 0) {
      start = 0;
      continue;
    }
    if (outcome == Transfer::Outcome::Restart)
      return fail("download failed: the server answered a request without a range with a range");
    if (outcome == Transfer::Outcome::Failed) return fail(t.error());
    received = t.received();
    total = t.total();
    break;
  }

  std::error_code ec;
  fs::rename(part, *target, ec);
  if (ec) return fail(os_error(ec));
  (void)::removexattr(target->c_str(), kValidatorAttr);
  app.emit("model:progress", ojson{{"quant", id}, {"received", received}, {"total", total}});

  if (id != "aiengine") return *target;

  // The pack holds code the language-model worker loads: nothing is unpacked unless the
  // whole file matches the digest this build knows.
  auto digest = sha256_file(*target);
  if (!digest) return fail(digest.error());
  if (!iequals(*digest, cfg.engine_pack_sha256)) {
    fs::remove(*target, ec);
    return fail(
        "the engine pack failed its integrity check (its SHA-256 digest is not the expected "
        "one); it was deleted");
  }
  if (!target->has_parent_path()) return fail("bad engine path");
  fs::path dest = target->parent_path() / "bin";
  if (auto st = unzip_flat(*target, dest, cfg.max_unpacked_bytes); !st) return fail(st.error());
  fs::remove(*target, ec);
  return dest;
}

Result<std::string> sha256_file(const fs::path& path) {
  if (auto st = modules::load_pack(); !st) return fail(st.error());
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail("could not compute the SHA-256 digest");
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    return fail("could not compute the SHA-256 digest");
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

namespace {

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// The entry's file name when its path stays inside the archive's root, with "/" and "\"
// both separators; none for an unsafe name.
std::optional<std::string> safe_leaf(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  long depth = 0;
  std::string_view last;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view comp = name.substr(pos, end - pos);
    if (comp == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (!comp.empty() && comp != ".") {
      ++depth;
    }
    last = comp;
    pos = end + 1;
  }
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

}  // namespace

Status unzip_flat(const fs::path& archive, const fs::path& dest, uint64_t max_unpacked_bytes) {
  if (auto st = modules::load_pack(); !st) return st;
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  int zerr = 0;
  std::unique_ptr<zip_t, ZipDeleter> za(zip_fdopen(fd, 0, &zerr));
  if (!za) {
    ::close(fd);
    return fail(fmt::format("bad engine pack: {}", zip_error_text(zerr)));
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(os_error(ec));

  uint64_t unpacked = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, ZipFileDeleter> zf(zip_fopen_index(za.get(), idx, 0));
    if (!zf) return fail(zip_strerror(za.get()));
    const char* raw = zip_get_name(za.get(), idx, ZIP_FL_ENC_RAW);
    std::string_view name = raw ? raw : "";
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    auto leaf = safe_leaf(name);
    if (!leaf) return fail("bad entry in engine pack");

    // Links are never created: a link entry would only point somewhere we did not check.
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za.get(), idx, 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK)
      continue;

    fs::path target = dest / *leaf;
    fs::path temp = target;
    temp.replace_extension("part");
    if (temp == target) temp += ".part";
    // Written under a temporary name and renamed: a library that is loaded keeps its inode.
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) return fail(os_error(errno));
    std::vector<char> buf(1 << 16);
    for (;;) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) return fail(zip_file_strerror(zf.get()));
      if (n == 0) break;
      unpacked += static_cast<uint64_t>(n);
      if (unpacked > max_unpacked_bytes) {
        (void)out.close();
        ::unlink(temp.c_str());
        return fail(
            fmt::format("bad engine pack: its files hold more than {} bytes", max_unpacked_bytes));
      }
      if (auto st = write_all(out.get(), buf.data(), static_cast<size_t>(n)); !st) return st;
    }
    if (auto st = close_file(out); !st) return st;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      // A library left out of the engine folder would only fail later, at its first load.
      int err = errno;
      ::unlink(temp.c_str());
      return fail(os_error(err));
    }
  }
  return {};
}

Status download_model(platform::AppHandle& app, const std::shared_ptr<AppState>& state,
                      std::string_view id) {
  if (auto f = model_file(app, id); !f) return fail(f.error());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(state->download_cancel_mu);
    if (state->download_cancel) return fail("a download is already in progress");
    state->download_cancel = flag;
  }
  state->telemetry_handle.track("model_download");
  app.spawn_task([&app, state, id = std::string(id), flag] {
    // The slot is emptied on every way out, before the final event.
    struct SlotGuard {
      AppState& s;
      bool cleared = false;
      void clear() {
        if (cleared) return;
        std::lock_guard lk(s.download_cancel_mu);
        s.download_cancel.reset();
        cleared = true;
      }
      ~SlotGuard() { clear(); }
    } guard{*state};
    auto result = download(app, id, flag);
    guard.clear();
    if (result)
      app.emit("model:done", ojson{{"path", display(*result)}, {"quant", id}});
    else
      app.emit("model:error", ojson{{"message", result.error()}, {"quant", id}});
  });
  return {};
}

void cancel_download(AppState& state) {
  std::lock_guard lk(state.download_cancel_mu);
  if (state.download_cancel) state.download_cancel->store(true);
}

}  // namespace models
