// The stand-in Parakeet engine: the library's C interface with a scripted "model".
//
// No speech is recognised. The model file is a short script (README.md beside this file) that
// says which text each fed chunk yields, where utterances end, and which call fails, so that the
// program's loading, batch and streaming paths run through the real dynamic loader. A context
// and its streams are used by one thread at a time, as the real library requires; the counters
// of live objects are atomic so a test may read them from anywhere.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parakeet/parakeet_capi.h"

#ifndef STANDIN_ABI
#define STANDIN_ABI 5
#endif

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_strings{0};
std::atomic<int> g_contexts{0};
std::atomic<int> g_streams{0};

enum class When { Chunk, Sample, Every };
enum class Action { Text, Fail, Panic };

struct Rule {
  When when = When::Every;
  uint64_t at = 0;  // feed number (1-based) or sample count
  Action action = Action::Text;
  std::string text;
  bool has_text = false;
  bool eou = false;
};

struct Script {
  bool load_fail = false;
  std::optional<std::string> begin_fail;  // set: stream_begin fails; value: error text or empty
  bool begin_fail_has_text = false;
  std::vector<Rule> rules;
  std::string finalize_text;
  bool finalize_fail = false;
  std::optional<std::string> finalize_error;
  std::string batch_template = "samples={samples} rate={rate} lang={lang}";
  bool batch_fail = false;
  std::optional<std::string> batch_error;
  std::optional<std::string> batch_raw;
};

}  // namespace

struct parakeet_ctx {
  Script script;
  std::optional<std::string> error;
};

struct parakeet_stream {
  parakeet_ctx* ctx;
  std::string lang;
  uint64_t total = 0;
  uint64_t feeds = 0;
  uint64_t loud = 0;  // samples with |x| >= 0.1 so far (how much of a test tone arrived)
};

namespace {

char* give(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  ++g_strings;
  return p;
}

// Splits a line into words; a word in double quotes may hold spaces and the escapes \\ \" \n \t
// \xHH (any byte, so invalid UTF-8 can be scripted).
bool split_line(const std::string& line, std::vector<std::string>& words,
                std::vector<bool>& quoted) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          w += c;
          continue;
        }
        if (i >= line.size()) return false;
        char e = line[i++];
        switch (e) {
          case 'n':
            w += '\n';
            break;
          case 't':
            w += '\t';
            break;
          case '\\':
            w += '\\';
            break;
          case '"':
            w += '"';
            break;
          case 'x': {
            int v = 0;
            for (int k = 0; k < 2; ++k, ++i) {
              if (i >= line.size()) return false;
              char h = line[i];
              int d = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
              if (d < 0) return false;
              v = v * 16 + d;
            }
            w += static_cast<char>(v);
            break;
          }
          default:
            return false;
        }
      }
      if (!closed) return false;
      words.push_back(w);
      quoted.push_back(true);
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        w += line[i++];
      words.push_back(w);
      quoted.push_back(false);
    }
  }
  return true;
}

bool parse_number(const std::string& s, uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::optional<Script> parse(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "[standin] cannot read model %s\n", path);
    return std::nullopt;
  }
  Script s;
  std::string line;
  bool magic = false;
  int n = 0;
  auto bad = [&](const char* why) {
    std::fprintf(stderr, "[standin] %s:%d: %s\n", path, n, why);
    return std::nullopt;
  };
  while (std::getline(f, line)) {
    ++n;
    std::vector<std::string> w;
    std::vector<bool> q;
    if (!split_line(line, w, q)) return bad("bad quoting");
    if (w.empty()) continue;
    if (!magic) {
      if (w[0] != "parakeet-standin" || q[0]) return bad("not a stand-in model");
      magic = true;
      continue;
    }
    const std::string& d = w[0];
    // An optional quoted text at position `k`.
    auto text_at = [&](size_t k) -> std::optional<std::string> {
      if (k < w.size() && q[k]) return w[k];
      return std::nullopt;
    };
    if (d == "load-fail") {
      s.load_fail = true;
    } else if (d == "begin-fail") {
      s.begin_fail = text_at(1).value_or("");
      s.begin_fail_has_text = text_at(1).has_value();
    } else if (d == "chunk" || d == "sample" || d == "every" || d == "fail" || d == "panic") {
      Rule r;
      size_t k = 1;
      if (d == "every") {
        r.when = When::Every;
      } else if (d == "sample") {
        r.when = When::Sample;
        if (w.size() < 2 || !parse_number(w[1], r.at)) return bad("expected a sample count");
        k = 2;
      } else {
        r.when = When::Chunk;
        if (w.size() < 2 || !parse_number(w[1], r.at) || r.at == 0)
          return bad("expected a chunk number (from 1)");
        k = 2;
      }
      r.action = d == "fail" ? Action::Fail : d == "panic" ? Action::Panic : Action::Text;
      if (auto t = text_at(k)) {
        r.text = *t;
        r.has_text = true;
        ++k;
      } else if (r.action == Action::Text) {
        return bad("expected a quoted text");
      }
      for (; k < w.size(); ++k) {
        if (w[k] == "eou" && !q[k])
          r.eou = true;
        else
          return bad("unexpected word");
      }
      s.rules.push_back(r);
    } else if (d == "finalize") {
      auto t = text_at(1);
      if (!t) return bad("expected a quoted text");
      s.finalize_text = *t;
    } else if (d == "finalize-fail") {
      s.finalize_fail = true;
      s.finalize_error = text_at(1);
    } else if (d == "batch") {
      auto t = text_at(1);
      if (!t) return bad("expected a quoted text");
      s.batch_template = *t;
    } else if (d == "batch-fail") {
      s.batch_fail = true;
      s.batch_error = text_at(1);
    } else if (d == "batch-raw") {
      s.batch_raw = text_at(1);
      if (!s.batch_raw) return bad("expected a quoted text");
    } else {
      return bad("unknown directive");
    }
  }
  if (!magic) return bad("empty model");
  return s;
}

std::string expand(const std::string& tmpl, const std::string& key, const std::string& value) {
  std::string out;
  std::string pat = "{" + key + "}";
  size_t i = 0;
  for (;;) {
    size_t j = tmpl.find(pat, i);
    if (j == std::string::npos) break;
    out.append(tmpl, i, j - i);
    out += value;
    i = j + pat.size();
  }
  out.append(tmpl, i, std::string::npos);
  return out;
}

void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Three decimals with a point whatever the process locale: the host program may have set a
// locale whose decimal separator is a comma, which would make the JSON unreadable.
void append_seconds(std::string& out, double seconds) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  out.append(buf, r.ec == std::errc() ? r.ptr : buf);
}

// The file transcript: one element per clip, its words spread evenly over the clip.
std::string batch_json(const Script& s, const int* lengths, int n_clips, int rate,
                       const char* lang) {
  std::string out = "[";
  for (int c = 0; c < n_clips; ++c) {
    std::string text = s.batch_template;
    text = expand(text, "samples", std::to_string(lengths[c]));
    text = expand(text, "rate", std::to_string(rate));
    text = expand(text, "lang", lang ? lang : "none");
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    double dur = rate > 0 ? static_cast<double>(lengths[c]) / rate : 0.0;
    if (c) out += ',';
    out += "{\"text\":";
    append_json_string(out, text);
    out += ",\"words\":[";
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) out += ',';
      out += "{\"w\":";
      append_json_string(out, words[i]);
      out += ",\"start\":";
      append_seconds(out, dur * static_cast<double>(i) / static_cast<double>(words.size()));
      out += ",\"end\":";
      append_seconds(out, dur * static_cast<double>(i + 1) / static_cast<double>(words.size()));
      out += '}';
    }
    out += "]}";
  }
  out += "]";
  return out;
}

void set_error(parakeet_ctx* ctx, const std::optional<std::string>& text) { ctx->error = text; }

}  // namespace

STANDIN_EXPORT int parakeet_capi_abi_version(void) { return STANDIN_ABI; }

STANDIN_EXPORT parakeet_ctx* parakeet_capi_load(const char* model_path) {
  if (!model_path) return nullptr;
  auto script = parse(model_path);
  if (!script || script->load_fail) return nullptr;
  ++g_contexts;
  return new parakeet_ctx{std::move(*script), std::nullopt};
}

STANDIN_EXPORT void parakeet_capi_free(parakeet_ctx* ctx) {
  if (!ctx) return;
  --g_contexts;
  delete ctx;
}

STANDIN_EXPORT char* parakeet_capi_transcribe_pcm_lang(parakeet_ctx*, const float*, int n_samples,
                                                       int sample_rate, int, const char* lang) {
  return give("samples=" + std::to_string(n_samples) + " rate=" + std::to_string(sample_rate) +
              " lang=" + (lang ? lang : "none"));
}

STANDIN_EXPORT char* parakeet_capi_transcribe_path_json(parakeet_ctx*, const char*, int) {
  return give("[]");
}

STANDIN_EXPORT char* parakeet_capi_transcribe_pcm_batch_json_lang(parakeet_ctx* ctx,
                                                                  const float* samples,
                                                                  const int* clip_lengths,
                                                                  int n_clips, int sample_rate, int,
                                                                  const char* lang) {
  if (!ctx || !clip_lengths || n_clips < 0) return nullptr;
  const Script& s = ctx->script;
  if (s.batch_fail) {
    set_error(ctx, s.batch_error);
    return nullptr;
  }
  // Touch every sample so a wrong length shows up under the address sanitizer.
  volatile float sink = 0;
  int64_t all = 0;
  for (int c = 0; c < n_clips; ++c) all += clip_lengths[c];
  for (int64_t i = 0; i < all; ++i) sink = sink + samples[i];
  if (s.batch_raw) return give(*s.batch_raw);
  return give(batch_json(s, clip_lengths, n_clips, sample_rate, lang));
}

STANDIN_EXPORT parakeet_stream* parakeet_capi_stream_begin_lang(parakeet_ctx* ctx,
                                                                const char* lang) {
  if (!ctx) return nullptr;
  if (ctx->script.begin_fail) {
    set_error(ctx, ctx->script.begin_fail_has_text ? ctx->script.begin_fail : std::nullopt);
    return nullptr;
  }
  ++g_streams;
  return new parakeet_stream{ctx, lang ? lang : "none"};
}

STANDIN_EXPORT char* parakeet_capi_stream_feed(parakeet_stream* st, const float* samples,
                                               int n_samples, int* eou) {
  if (!st || n_samples < 0) return nullptr;
  for (int i = 0; i < n_samples; ++i) {
    if (std::fabs(samples[i]) >= 0.1f) ++st->loud;
  }
  uint64_t before = st->total;
  st->total += static_cast<uint64_t>(n_samples);
  uint64_t feed = ++st->feeds;
  std::string out;
  bool end = false;
  for (const Rule& r : st->ctx->script.rules) {
    bool hit = r.when == When::Every || (r.when == When::Chunk && r.at == feed) ||
               (r.when == When::Sample && before < r.at && r.at <= st->total);
    if (!hit) continue;
    if (r.action == Action::Fail) {
      set_error(st->ctx, r.has_text ? std::optional<std::string>(r.text) : std::nullopt);
      return nullptr;
    }
    if (r.action == Action::Panic) throw std::runtime_error(r.text);
    std::string t = expand(r.text, "total", std::to_string(st->total));
    t = expand(t, "feeds", std::to_string(feed));
    t = expand(t, "loud", std::to_string(st->loud));
    out += expand(t, "lang", st->lang);
    end = end || r.eou;
  }
  if (eou && end) *eou |= 1;
  return give(out);
}

STANDIN_EXPORT char* parakeet_capi_stream_finalize(parakeet_stream* st) {
  if (!st) return nullptr;
  const Script& s = st->ctx->script;
  if (s.finalize_fail) {
    set_error(st->ctx, s.finalize_error);
    return nullptr;
  }
  std::string t = expand(s.finalize_text, "total", std::to_string(st->total));
  t = expand(t, "feeds", std::to_string(st->feeds));
  t = expand(t, "loud", std::to_string(st->loud));
  return give(expand(t, "lang", st->lang));
}

STANDIN_EXPORT int parakeet_capi_stream_drain_events(parakeet_stream*,
                                                     parakeet_stream_event** events) {
  if (events) *events = nullptr;
  return 0;
}

#ifndef STANDIN_OMIT_FREE_EVENTS
STANDIN_EXPORT void parakeet_capi_free_events(parakeet_stream_event*) {}
#endif

STANDIN_EXPORT void parakeet_capi_stream_free(parakeet_stream* st) {
  if (!st) return;
  --g_streams;
  delete st;
}

STANDIN_EXPORT void parakeet_capi_free_string(char* text) {
  if (!text) return;
  --g_strings;
  std::free(text);
}

STANDIN_EXPORT const char* parakeet_capi_last_error(parakeet_ctx* ctx) {
  if (!ctx || !ctx->error) return nullptr;
  return ctx->error->c_str();
}

// Test aid, not part of the engine interface: how many strings (0), contexts (1) and streams (2)
// the library has handed out and not yet had back.
STANDIN_EXPORT int parakeet_standin_outstanding(int kind) {
  switch (kind) {
    case 0:
      return g_strings.load();
    case 1:
      return g_contexts.load();
    case 2:
      return g_streams.load();
    default:
      return -1;
  }
}
