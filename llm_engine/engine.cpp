// Opening the llama.cpp engine libraries and building the function table.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "llm_engine/engine.hpp"
#include "llm_engine/llama_api.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace llm_rs {

namespace {

std::string display(const fs::path& p) { return utf8::lossy(p.native()); }

std::string loader_error() {
  const char* e = dlerror();
  return e ? e : "dlopen failed, but system did not report the error";
}

void silent_log(ggml_log_level, const char*, void*) {}

// Looks `name` up without disturbing a failure text the caller still wants.
void* lookup(void* lib, const char* name) {
  dlerror();
  return dlsym(lib, name);
}

#if !defined(__x86_64__)
#error "the record check below relies on the x86-64 System V calling convention"
#endif

// x86-64 System V: a record returned in memory is written through a pointer the caller passes in
// %rdi. Calling a default-parameters function with that signature and a pattern-filled buffer
// larger than the record shows how many bytes the library really writes, so a build with another
// record layout is refused instead of corrupting the stack at its first by-value call.
template <class Rec>
std::optional<Rec> probe_record(void* fn) {
  constexpr unsigned char kPattern = 0xA5;
  alignas(64) unsigned char buf[sizeof(Rec) + 512];
  std::memset(buf, kPattern, sizeof buf);
  reinterpret_cast<void* (*)(void*)>(fn)(buf);
  for (size_t i = sizeof(Rec); i < sizeof buf; ++i)
    if (buf[i] != kPattern) return std::nullopt;
  Rec r;
  std::memcpy(&r, buf, sizeof r);
  return r;
}

// The defaults of the header this program was built with, field by field (padding ignored).
bool model_defaults_match(const ModelParams& m) {
  return m.devices == nullptr && m.tensor_buft_overrides == nullptr && m.n_gpu_layers == -1 &&
         m.split_mode == LLAMA_SPLIT_MODE_LAYER &&
         m.load_mode == static_cast<llama_load_mode>(-1) &&
         m.lazy_mode == static_cast<llama_lazy_mode>(1) && m.main_gpu == 0 &&
         m.tensor_split == nullptr && m.progress_callback == nullptr &&
         m.progress_callback_user_data == nullptr && m.kv_overrides == nullptr && !m.vocab_only &&
         !m.check_tensors && m.use_extra_bufts && !m.no_host && !m.no_alloc && !m.load_mtp;
}

bool context_defaults_match(const ContextParams& c) {
  return c.n_ctx == 512 && c.n_batch == 2048 && c.n_ubatch == 512 && c.n_seq_max == 1 &&
         c.n_rs_seq == 0 && c.n_outputs_max == 0 && c.n_outputs_max_per_seq == 1 &&
         c.n_threads == GGML_DEFAULT_N_THREADS && c.n_threads_batch == GGML_DEFAULT_N_THREADS &&
         c.ctx_type == static_cast<llama_context_type>(0) &&
         c.rope_scaling_type == LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED &&
         c.pooling_type == LLAMA_POOLING_TYPE_UNSPECIFIED &&
         c.attention_type == LLAMA_ATTENTION_TYPE_UNSPECIFIED &&
         c.flash_attn_type == LLAMA_FLASH_ATTN_TYPE_AUTO && c.rope_freq_base == 0.0f &&
         c.rope_freq_scale == 0.0f && c.yarn_ext_factor == -1.0f && c.yarn_attn_factor == -1.0f &&
         c.yarn_beta_fast == -1.0f && c.yarn_beta_slow == -1.0f && c.yarn_orig_ctx == 0 &&
         c.defrag_thold == -1.0f && c.cb_eval == nullptr && c.cb_eval_user_data == nullptr &&
         c.type_k == GGML_TYPE_F16 && c.type_v == GGML_TYPE_F16 && c.moe_cache_size == 0 &&
         c.abort_callback == nullptr && c.abort_callback_data == nullptr && !c.embeddings &&
         c.offload_kqv && c.no_perf && c.op_offload && c.swa_full && !c.kv_unified &&
         c.samplers == nullptr && c.n_samplers == 0 && c.ctx_other == nullptr;
}

// Every library of the folder that loading the engine may open: the two we open, libggml-base.so
// that libggml.so needs (found through its run path, the folder itself), and the back ends ggml
// opens under the folder, "libggml-{name}-{variant}.so" and "libggml-{name}.so" (the latter
// whenever an entry by that name exists, whatever it is). The loader opens each with a plain
// blocking open: a FIFO among them would hold the worker until someone writes to it, so each must
// be a regular file before the first is loaded.
Status check_load_chain(const fs::path& dir, const fs::path& ggml, const fs::path& llama) {
  std::vector<fs::path> chain{ggml, llama};
  if (auto base = find_lib(dir, "ggml-base")) chain.push_back(*base);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with("libggml-") && name.ends_with(".so")) chain.push_back(it->path());
  }
  for (const fs::path& lib : chain)
    if (auto file = platform::files::open_regular(lib); !file)
      return fail(fmt::format("failed to load {}: {}", display(lib), file.error()));
  return {};
}

}  // namespace

std::optional<fs::path> find_lib(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::path plain = dir / fmt::format("lib{}.so", name);
  if (fs::exists(plain, ec)) return plain;
  fs::path versioned = dir / fmt::format("lib{}.so.0", name);
  if (fs::exists(versioned, ec)) return versioned;
  return std::nullopt;
}

void Library::close() {
  if (h_) dlclose(std::exchange(h_, nullptr));
}

Result<Library> load_library(const fs::path& path) {
  // GGML_METAL_NO_RESIDENCY only matters to Metal builds; main() sets it once before any thread
  // starts, since changing the environment here would race with getenv elsewhere.
  // dlopen waits forever on a FIFO without a writer, and the worker with it: only a regular file
  // is handed to the loader.
  if (auto file = platform::files::open_regular(path); !file)
    return fail(fmt::format("failed to load {}: {}", display(path), file.error()));
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) return fail(fmt::format("failed to load {}: {}", display(path), loader_error()));
  return Library(h);
}

Result<EnginePtr> load_engine(const fs::path& dir_in) {
  std::error_code ec;
  fs::path dir = dir_in.empty() ? fs::current_path(ec) : fs::absolute(dir_in, ec);
  if (ec) return fail(fmt::format("libggml.so not found in {}", display(dir_in)));

  auto ggml_path = find_lib(dir, "ggml");
  if (!ggml_path) return fail(fmt::format("libggml.so not found in {}", display(dir)));
  auto llama_path = find_lib(dir, "llama");
  if (!llama_path) return fail(fmt::format("libllama.so not found in {}", display(dir)));
  if (auto chain = check_load_chain(dir, *ggml_path, *llama_path); !chain)
    return fail(chain.error());
  auto ggml = load_library(*ggml_path);
  if (!ggml) return fail(ggml.error());
  auto llama = load_library(*llama_path);
  if (!llama) return fail(llama.error());
  // From here a failure drops `llama`, then `ggml` (declaration order reversed): both close.

  if (!std::getenv("LLM_RS_LOG")) {
    void* base = nullptr;
    if (auto p = find_lib(dir, "ggml-base")) {
      if (auto lib = load_library(*p)) base = lib->release();  // never closed
    }
    using LogSet = void (*)(ggml_log_callback, void*);
    if (void* f = lookup(llama->get(), "llama_log_set"))
      reinterpret_cast<LogSet>(f)(silent_log, nullptr);
    if (base) {
      if (void* f = lookup(base, "ggml_log_set")) reinterpret_cast<LogSet>(f)(silent_log, nullptr);
    }
    if (void* f = lookup(ggml->get(), "ggml_log_set"))
      reinterpret_cast<LogSet>(f)(silent_log, nullptr);
  }

  void* load_all = lookup(ggml->get(), "ggml_backend_load_all_from_path");
  if (!load_all)
    return fail(fmt::format("missing symbol ggml_backend_load_all_from_path: {}", loader_error()));
  if (dir.native().find('\0') != std::string::npos) return fail("dll dir contains NUL");
  // The folder's own bytes: ggml opens its back ends under it, and a name that is not UTF-8 would
  // be another folder once made readable.
  reinterpret_cast<void (*)(const char*)>(load_all)(dir.c_str());

  auto e = std::make_shared<Engine>();
#define LLM_RS_RESOLVE(name)                                                  \
  if (void* f = lookup(llama->get(), #name)) {                                \
    e->name = reinterpret_cast<decltype(e->name)>(f);                         \
  } else {                                                                    \
    return fail(fmt::format("missing symbol " #name ": {}", loader_error())); \
  }
  LLM_RS_ENTRIES(LLM_RS_RESOLVE)
#undef LLM_RS_RESOLVE

  auto model_defaults =
      probe_record<ModelParams>(reinterpret_cast<void*>(e->llama_model_default_params));
  auto context_defaults =
      probe_record<ContextParams>(reinterpret_cast<void*>(e->llama_context_default_params));
  if (!model_defaults || !model_defaults_match(*model_defaults) || !context_defaults ||
      !context_defaults_match(*context_defaults))
    return fail(fmt::format(
        "the llama.cpp library in {} is not the build this program was made for", display(dir)));

  e->llama_backend_init();
  e->ggml = ggml->release();
  e->llama = llama->release();
  return EnginePtr(std::move(e));
}

}  // namespace llm_rs
