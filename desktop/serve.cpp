#include "desktop/serve.hpp"

#include <brotli/decode.h>

#include <memory>

#include "config/windows.hpp"
#include "web/assets.hpp"

namespace desktop {

namespace {

Result<std::string> decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return fail("out of memory");
  std::string out;
  const uint8_t* in = stream.data();
  size_t in_left = stream.size();
  for (;;) {
    uint8_t buf[16384];
    uint8_t* next = buf;
    size_t avail = sizeof buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &in_left, &in, &avail, &next, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return fail("a stored page is corrupt");
  }
}

}  // namespace

Result<Response> serve(std::string_view path) {
  const web::Asset* a = web::resolve(path);
  if (!a) return fail("the page table has no main page");
  auto body = decompress(a->brotli);
  if (!body) return fail(body.error());
  Response r{std::string(a->path), std::string(a->mime), std::move(*body), {}};
  if (r.mime == "text/html") r.csp = config::kContentSecurityPolicy;
  return r;
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::string page_uri(std::string_view page) {
  return std::string(kAppOrigin) + "/" + std::string(page);
}

}  // namespace desktop
