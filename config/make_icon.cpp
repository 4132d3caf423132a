// make_icon OUT STAMP: draws the application's 512 x 512 window icon with cairo and writes its
// pixels as straight 8-bit RGBA, rows from the top (1,048,576 bytes), and a header STAMP with a
// hash of those bytes (the object that links them in includes it, so a compiler cache sees every
// change). Runs at build time only.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void hex(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

void draw(cairo_t* cr) {
  // The dark rounded square; outside it everything stays transparent.
  hex(cr, 0x101418);
  rounded_rect(cr, 16, 16, 480, 480, 96);
  cairo_fill(cr);

  // Upper half: a voice waveform of rounded vertical bars, alternating two greens.
  const double heights[] = {40, 84, 132, 176, 120, 196, 148, 92, 160, 112, 64, 36};
  const int n = sizeof heights / sizeof heights[0];
  const double bar = 18, gap = 14, left = 256 - (n * bar + (n - 1) * gap) / 2, mid = 168;
  for (int i = 0; i < n; ++i) {
    hex(cr, i % 2 ? 0x55b586 : 0x3d8b64);
    rounded_rect(cr, left + i * (bar + gap), mid - heights[i] / 2, bar, heights[i], bar / 2);
    cairo_fill(cr);
  }

  // Lower half: three grey text lines, the last darker and shorter, with a green cursor after it.
  const double line_h = 22;
  hex(cr, 0x929ea8);
  rounded_rect(cr, 88, 318, 336, line_h, line_h / 2);
  cairo_fill(cr);
  rounded_rect(cr, 88, 364, 296, line_h, line_h / 2);
  cairo_fill(cr);
  hex(cr, 0x606c76);
  rounded_rect(cr, 88, 410, 196, line_h, line_h / 2);
  cairo_fill(cr);
  hex(cr, 0x55b586);
  rounded_rect(cr, 298, 402, 10, 38, 5);
  cairo_fill(cr);
}

// Written whole: a temporary file renamed over the target.
bool write_whole(const char* path, const void* bytes, size_t size) {
  std::string tmp = std::string(path) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f && std::fwrite(bytes, 1, size, f) == size;
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), path) != 0) {
    std::perror(path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icon OUT STAMP\n");
    return 2;
  }
  const int size = 512;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  // Cairo keeps premultiplied native-endian ARGB words; the icon is straight RGBA bytes.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<unsigned char> out(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const unsigned px = *reinterpret_cast<const unsigned*>(data + y * stride + x * 4);
      const unsigned a = px >> 24;
      auto unpremultiply = [a](unsigned c) { return a ? (c * 255 + a / 2) / a : 0u; };
      unsigned char* o = &out[(static_cast<size_t>(y) * size + x) * 4];
      o[0] = static_cast<unsigned char>(unpremultiply((px >> 16) & 0xff));
      o[1] = static_cast<unsigned char>(unpremultiply((px >> 8) & 0xff));
      o[2] = static_cast<unsigned char>(unpremultiply(px & 0xff));
      o[3] = static_cast<unsigned char>(a);
    }
  }
  cairo_surface_destroy(surface);

  unsigned long long fnv = 1469598103934665603ull;
  for (unsigned char b : out) fnv = (fnv ^ b) * 1099511628211ull;
  char stamp[96];
  int n =
      std::snprintf(stamp, sizeof stamp, "#pragma once\n#define MM_ICON_FNV1A 0x%016llxull\n", fnv);
  return write_whole(argv[1], out.data(), out.size()) && write_whole(argv[2], stamp, size_t(n)) ? 0
                                                                                                : 1;
}
