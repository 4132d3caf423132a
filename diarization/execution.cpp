#include "diarization/execution.hpp"

#include <onnxruntime_c_api.h>

#include <array>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "diarization/runtime_module.hpp"
#include "platform/utf8.hpp"

namespace diar_rs::execution {

namespace fs = std::filesystem;

namespace {

const OrtApi* api() {
  static const OrtApi* const a = [] {
    const OrtApiBase* base = OrtGetApiBase();
    return base ? base->GetApi(24) : nullptr;
  }();
  return a;
}

// The runtime's text of a failed call (and the status released), or none for success.
std::optional<std::string> failed(OrtStatus* st) {
  if (!st) return std::nullopt;
  std::string text = api()->GetErrorMessage(st);
  api()->ReleaseStatus(st);
  return text;
}

void ORT_API_CALL log_to_stderr(void*, OrtLoggingLevel, const char*, const char*, const char*,
                                const char* message) {
  std::fprintf(stderr, "[diar] onnxruntime: %s\n", message ? message : "");
}

struct Environment {
  OrtEnv* env = nullptr;
  std::string error;
};

// One environment for the whole process, made on first use and never released.
const Environment& environment() {
  static const Environment e = [] {
    Environment out;
    if (auto loaded = load_runtime(); !loaded) {
      out.error = loaded.error();
      return out;
    }
    if (!api()) {
      out.error = "this ONNX Runtime does not offer API version 24";
      return out;
    }
    if (auto err = failed(api()->CreateEnvWithCustomLogger(
            log_to_stderr, nullptr, ORT_LOGGING_LEVEL_WARNING, "murmurline-diar", &out.env))) {
      out.error = std::move(*err);
      out.env = nullptr;
      return out;
    }
    (void)failed(api()->DisableTelemetryEvents(out.env));
    return out;
  }();
  return e;
}

template <class T, void (ORT_API_CALL* OrtApi::*Release)(T*)>
struct Releaser {
  void operator()(T* p) const {
    if (p) (api()->*Release)(p);
  }
};
using SessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using TypeInfoPtr = std::unique_ptr<OrtTypeInfo, Releaser<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>>;
using ValuePtr = std::unique_ptr<OrtValue, Releaser<OrtValue, &OrtApi::ReleaseValue>>;
using ShapeInfoPtr =
    std::unique_ptr<OrtTensorTypeAndShapeInfo,
                    Releaser<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;
using MetadataPtr =
    std::unique_ptr<OrtModelMetadata, Releaser<OrtModelMetadata, &OrtApi::ReleaseModelMetadata>>;

OrtAllocator* default_allocator() {
  OrtAllocator* a = nullptr;
  if (failed(api()->GetAllocatorWithDefaultOptions(&a))) return nullptr;
  return a;
}

// A string the runtime allocated, freed with its allocator.
std::optional<std::string> take_string(OrtAllocator* alloc, char* p) {
  if (!p) return std::nullopt;
  std::string s = p;
  (void)failed(api()->AllocatorFree(alloc, p));
  return s;
}

struct TensorDesc {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
};

// The declared element type and dimensions of a model input or output; none for a non-tensor.
std::optional<TensorDesc> describe(OrtTypeInfo* raw) {
  TypeInfoPtr info(raw);
  const OrtTensorTypeAndShapeInfo* t = nullptr;
  if (failed(api()->CastTypeInfoToTensorInfo(info.get(), &t)) || !t) return std::nullopt;
  TensorDesc d;
  size_t n = 0;
  if (failed(api()->GetTensorElementType(t, &d.type)) || failed(api()->GetDimensionsCount(t, &n)))
    return std::nullopt;
  d.dims.resize(n);
  if (n && failed(api()->GetDimensions(t, d.dims.data(), n))) return std::nullopt;
  return d;
}

struct Expected {
  ONNXTensorElementDataType type;
  size_t rank;
  int64_t width;  // the declared last dimension, when the model declares one; 0: any
};

std::string check_one(std::string_view what, const std::string& name,
                      const std::optional<TensorDesc>& d, const Expected& want) {
  if (!d) return fmt::format("{} \"{}\" is not a tensor", what, name);
  if (d->type != want.type)
    return fmt::format("{} \"{}\" has element type {}, expected {}", what, name,
                       static_cast<int>(d->type), static_cast<int>(want.type));
  if (d->dims.size() != want.rank)
    return fmt::format("{} \"{}\" has rank {}, expected {}", what, name, d->dims.size(), want.rank);
  if (want.width && d->dims.back() > 0 && d->dims.back() != want.width)
    return fmt::format("{} \"{}\" is {} wide, expected {}", what, name, d->dims.back(), want.width);
  return {};
}

constexpr std::array<const char*, 6> kInputNames = {
    "chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo", "fifo_lengths"};
constexpr std::array<const char*, 2> kOutputNames = {"spkcache_fifo_chunk_preds",
                                                     "chunk_pre_encode_embs"};

// An output copied out of the runtime (batch 0), or the step's `Model` error.
std::expected<Matrix, Error> read_output(OrtValue* v, std::string_view what) {
  int is_tensor = 0;
  if (auto e = failed(api()->IsTensor(v, &is_tensor)))
    return std::unexpected(error::model(fmt::format("Failed to extract {}: {}", what, *e)));
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (!is_tensor)
    return std::unexpected(
        error::model(fmt::format("Failed to extract {}: the output is not a tensor", what)));
  if (auto e = failed(api()->GetTensorTypeAndShape(v, &raw)))
    return std::unexpected(error::model(fmt::format("Failed to extract {}: {}", what, *e)));
  ShapeInfoPtr info(raw);
  ONNXTensorElementDataType type{};
  size_t rank = 0, count = 0;
  if (auto e = failed(api()->GetTensorElementType(info.get(), &type)))
    return std::unexpected(error::model(fmt::format("Failed to extract {}: {}", what, *e)));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return std::unexpected(error::model(fmt::format(
        "Failed to extract {}: element type {} is not float", what, static_cast<int>(type))));
  std::vector<int64_t> dims;
  if (auto e = failed(api()->GetDimensionsCount(info.get(), &rank)))
    return std::unexpected(error::model(fmt::format("Failed to reshape {}: {}", what, *e)));
  dims.resize(rank);
  if (rank && failed(api()->GetDimensions(info.get(), dims.data(), rank)))
    return std::unexpected(error::model(fmt::format("Failed to reshape {}: no dimensions", what)));
  if (auto e = failed(api()->GetTensorShapeElementCount(info.get(), &count)))
    return std::unexpected(error::model(fmt::format("Failed to reshape {}: {}", what, *e)));
  if (rank < 3)
    return std::unexpected(
        error::model(fmt::format("Failed to reshape {}: {} dimensions, expected 3", what, rank)));
  for (size_t i = 0; i < 3; ++i) {
    if (dims[i] < 0)
      return std::unexpected(
          error::model(fmt::format("Failed to reshape {}: negative dimension", what)));
  }
  const auto d0 = static_cast<size_t>(dims[0]), d1 = static_cast<size_t>(dims[1]),
             d2 = static_cast<size_t>(dims[2]);
  if (d0 * d1 * d2 != count)
    return std::unexpected(error::model(
        fmt::format("Failed to reshape {}: {} elements do not fit the shape ({}, {}, {})", what,
                    count, d0, d1, d2)));
  Matrix out(d0 ? d1 : 0, d2);
  if (!out.data.empty()) {
    void* p = nullptr;
    if (auto e = failed(api()->GetTensorMutableData(v, &p)))
      return std::unexpected(error::model(fmt::format("Failed to extract {}: {}", what, *e)));
    const auto* f = static_cast<const float*>(p);
    std::copy(f, f + out.data.size(), out.data.begin());
  }
  return out;
}

}  // namespace

Session::Session(Session&& o) noexcept
    : session_(std::exchange(o.session_, nullptr)), memory_(std::exchange(o.memory_, nullptr)) {}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    Session old(std::move(*this));
    session_ = std::exchange(o.session_, nullptr);
    memory_ = std::exchange(o.memory_, nullptr);
  }
  return *this;
}

Session::~Session() {
  if (session_) api()->ReleaseSession(session_);
  if (memory_) api()->ReleaseMemoryInfo(memory_);
}

std::expected<void, std::string> Session::check_contract() const {
  if (!session_) return std::unexpected(std::string("no model"));
  OrtAllocator* alloc = default_allocator();
  if (!alloc) return std::unexpected(std::string("no allocator"));
  const std::map<std::string, Expected, std::less<>> inputs = {
      {"chunk", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3, int64_t(kMelBands)}},
      {"chunk_lengths", {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 1, 0}},
      {"spkcache", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3, int64_t(kEmbedding)}},
      {"spkcache_lengths", {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 1, 0}},
      {"fifo", {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3, int64_t(kEmbedding)}},
      {"fifo_lengths", {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 1, 0}},
  };
  size_t n = 0;
  if (auto e = failed(api()->SessionGetInputCount(session_, &n))) return std::unexpected(*e);
  if (n != inputs.size())
    return std::unexpected(fmt::format("the model has {} inputs, expected 6", n));
  std::map<std::string, bool, std::less<>> seen;
  for (size_t i = 0; i < n; ++i) {
    char* raw = nullptr;
    if (auto e = failed(api()->SessionGetInputName(session_, i, alloc, &raw)))
      return std::unexpected(*e);
    std::string name = take_string(alloc, raw).value_or("");
    auto it = inputs.find(name);
    if (it == inputs.end()) return std::unexpected(fmt::format("unexpected input \"{}\"", name));
    OrtTypeInfo* info = nullptr;
    if (auto e = failed(api()->SessionGetInputTypeInfo(session_, i, &info)))
      return std::unexpected(*e);
    if (auto msg = check_one("input", name, describe(info), it->second); !msg.empty())
      return std::unexpected(msg);
    seen[name] = true;
  }
  if (seen.size() != inputs.size()) return std::unexpected(std::string("an input repeats"));

  const std::map<std::string, Expected, std::less<>> outputs = {
      {kOutputNames[0], {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3, int64_t(kSpeakers)}},
      {kOutputNames[1], {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3, int64_t(kEmbedding)}},
  };
  if (auto e = failed(api()->SessionGetOutputCount(session_, &n))) return std::unexpected(*e);
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) {
    char* raw = nullptr;
    if (auto e = failed(api()->SessionGetOutputName(session_, i, alloc, &raw)))
      return std::unexpected(*e);
    std::string name = take_string(alloc, raw).value_or("");
    auto it = outputs.find(name);
    if (it == outputs.end()) continue;
    OrtTypeInfo* info = nullptr;
    if (auto e = failed(api()->SessionGetOutputTypeInfo(session_, i, &info)))
      return std::unexpected(*e);
    if (auto msg = check_one("output", name, describe(info), it->second); !msg.empty())
      return std::unexpected(msg);
    ++found;
  }
  if (found != outputs.size())
    return std::unexpected(fmt::format("the model lacks the output \"{}\" or \"{}\"",
                                       kOutputNames[0], kOutputNames[1]));
  return {};
}

std::optional<std::vector<std::optional<std::string>>> Session::custom_metadata(
    const std::vector<const char*>& keys) const {
  if (!session_) return std::nullopt;
  OrtAllocator* alloc = default_allocator();
  if (!alloc) return std::nullopt;
  OrtModelMetadata* raw = nullptr;
  if (failed(api()->SessionGetModelMetadata(session_, &raw))) return std::nullopt;
  MetadataPtr meta(raw);
  std::vector<std::optional<std::string>> out;
  for (const char* key : keys) {
    char* value = nullptr;
    if (failed(api()->ModelMetadataLookupCustomMetadataMap(meta.get(), alloc, key, &value))) {
      out.emplace_back();
      continue;
    }
    out.push_back(take_string(alloc, value));
  }
  return out;
}

std::expected<RunOutputs, Error> Session::run(const RunInputs& in) const {
  if (!session_) return std::unexpected(error::runtime("no model is loaded"));
  std::array<int64_t, 3> lengths = {in.frames, static_cast<int64_t>(in.spkcache->rows),
                                    static_cast<int64_t>(in.fifo->rows)};
  std::array<ValuePtr, 6> values;
  auto floats = [&](const Matrix& m, ValuePtr& out) -> std::optional<std::string> {
    const std::array<int64_t, 3> shape = {1, static_cast<int64_t>(m.rows),
                                          static_cast<int64_t>(m.cols)};
    OrtValue* v = nullptr;
    // The runtime only reads inputs; its signature asks for a mutable pointer all the same.
    void* data = m.data.empty() ? nullptr : const_cast<float*>(m.data.data());
    auto e = failed(api()->CreateTensorWithDataAsOrtValue(
        memory_, data, m.data.size() * sizeof(float), shape.data(), shape.size(),
        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v));
    out.reset(v);
    return e;
  };
  auto length = [&](int64_t& value, ValuePtr& out) -> std::optional<std::string> {
    const int64_t shape = 1;
    OrtValue* v = nullptr;
    auto e = failed(api()->CreateTensorWithDataAsOrtValue(
        memory_, &value, sizeof(int64_t), &shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
    out.reset(v);
    return e;
  };
  std::optional<std::string> e;
  if (!e) e = floats(*in.chunk, values[0]);
  if (!e) e = length(lengths[0], values[1]);
  if (!e) e = floats(*in.spkcache, values[2]);
  if (!e) e = length(lengths[1], values[3]);
  if (!e) e = floats(*in.fifo, values[4]);
  if (!e) e = length(lengths[2], values[5]);
  if (e) return std::unexpected(error::runtime(std::move(*e)));

  std::array<const OrtValue*, 6> inputs{};
  for (size_t i = 0; i < values.size(); ++i) inputs[i] = values[i].get();
  std::array<OrtValue*, 2> raw_out{};
  if (auto err =
          failed(api()->Run(session_, nullptr, kInputNames.data(), inputs.data(), inputs.size(),
                            kOutputNames.data(), kOutputNames.size(), raw_out.data())))
    return std::unexpected(error::runtime(std::move(*err)));
  ValuePtr preds_value(raw_out[0]), embs_value(raw_out[1]);
  auto preds = read_output(preds_value.get(), "preds");
  if (!preds) return std::unexpected(std::move(preds.error()));
  auto embs = read_output(embs_value.get(), "embs");
  if (!embs) return std::unexpected(std::move(embs.error()));
  return RunOutputs{std::move(*preds), std::move(*embs)};
}

std::expected<Session, Error> ModelConfig::build_session(const fs::path& model) const {
  const Environment& env = environment();
  if (!env.env) return std::unexpected(error::runtime(env.error));
  OrtSessionOptions* raw = nullptr;
  if (auto e = failed(api()->CreateSessionOptions(&raw)))
    return std::unexpected(error::runtime(*e));
  SessionOptionsPtr opts(raw);
  std::optional<std::string> e = failed(api()->SessionOptionsSetEpSelectionPolicy(
      opts.get(), OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
  if (!e) e = failed(api()->SetSessionGraphOptimizationLevel(opts.get(), ORT_ENABLE_LAYOUT));
  if (!e) e = failed(api()->SetIntraOpNumThreads(opts.get(), static_cast<int>(intra_threads)));
  if (!e) e = failed(api()->SetInterOpNumThreads(opts.get(), static_cast<int>(inter_threads)));
  if (e) return std::unexpected(error::runtime(*e));

  std::error_code ec;
  const fs::file_status st = fs::status(model, ec);
  const std::string shown = utf8::lossy(model.native());
  if (!fs::exists(st))
    return std::unexpected(error::runtime(fmt::format("File at `{}` does not exist", shown)));
  if (!fs::is_regular_file(st))
    return std::unexpected(
        error::runtime(fmt::format("File at `{}` is not a regular file", shown)));

  Session out;
  if (auto err = failed(api()->CreateSession(env.env, model.c_str(), opts.get(), &out.session_)))
    return std::unexpected(error::runtime(*err));
  if (auto err =
          failed(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &out.memory_)))
    return std::unexpected(error::runtime(*err));
  return out;
}

}  // namespace diar_rs::execution
