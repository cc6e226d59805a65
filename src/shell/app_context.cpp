/*
 * Prepares what the shell starts from: each embedded asset is expanded once as a check, the start
 * page must be among them, and the icon is drawn with cairo at run time. The first problem found
 * ends the build with an error text instead of a half-filled context.
 */
#include <cairo.h>
#include <fmt/format.h>

#include <cstring>

#include "shell/automation.h"
#include "shell/gtk_shell.h"
#include "shell_core/assets.h"
#include "platform/result.h"

namespace veldra::shell {
namespace {

// The program icon: five overlapping green triangles over three strokes, drawn at
// `size` pixels (RGBA rows, not premultiplied).
std::vector<uint8_t> draw_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // Shapes are laid out on a 64-unit grid; at size 32 the scale is 0.5, so the 56-unit stroke
  // covers 28 pixels.
  cairo_scale(cr, size / 64.0, size / 64.0);
  const double greens[5][3] = {{0x1b, 0x43, 0x32},
                               {0x2d, 0x6a, 0x4f},
                               {0x40, 0x91, 0x6c},
                               {0x52, 0xb7, 0x88},
                               {0x74, 0xc6, 0x9d}};
  for (int i = 0; i < 5; ++i) {
    const double x = 4 + i * 7;
    cairo_move_to(cr, x, 44);
    cairo_line_to(cr, x + 13, 6 + i * 2);
    cairo_line_to(cr, x + 26, 44);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, greens[i][0] / 255, greens[i][1] / 255, greens[i][2] / 255, 0.9);
    cairo_fill(cr);
  }
  const double strokes[3][4] = {
      {0x52, 0xb7, 0x88, 56}, {0x95, 0xd5, 0xb2, 44}, {0xb7, 0xe4, 0xc7, 32}};
  for (int i = 0; i < 3; ++i) {
    cairo_rectangle(cr, 4, 48 + i * 5, strokes[i][3], 3);
    cairo_set_source_rgb(cr, strokes[i][0] / 255, strokes[i][1] / 255, strokes[i][2] / 255);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(surface);
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  const int stride = cairo_image_surface_get_stride(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint32_t px;
      // Each pixel is a native-endian word with alpha in the top byte, so shifting works on either
      // byte order. Rows lie `stride` bytes apart.
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const uint8_t a = px >> 24;
      // Undoes cairo's premultiplication, rounding to nearest: c=64 with a=128 gives
      // (16320+64)/128 = 128. Zero alpha gives 0 and avoids dividing by zero.
      auto un = [a](uint32_t c) { return a ? static_cast<uint8_t>((c * 255 + a / 2) / a) : 0; };
      uint8_t* out = rgba.data() + (static_cast<size_t>(y) * size + x) * 4;
      out[0] = un((px >> 16) & 0xff);
      out[1] = un((px >> 8) & 0xff);
      out[2] = un(px & 0xff);
      out[3] = a;
    }
  }
  // `data` points into the surface, so it is destroyed only after the copy.
  cairo_surface_destroy(surface);
  return rgba;
}

}  // namespace

Result<AppContext> build_app_context() {
  AppContext ctx;
  bool has_page = false;
  for (const auto& asset : embedded_assets()) {
    if (!brotli_expand(asset.data, asset.size, asset.expanded_size)) {
      return std::unexpected(fmt::format("embedded asset {} is corrupt", asset.path));
    }
    if (std::string_view(asset.path) == ctx.start_path) has_page = true;
  }
  if (!has_page) return std::unexpected("embedded asset /index.html is missing");
  // An empty icon makes build_tray fail.
  if (!test_without_icon()) ctx.icon_rgba = draw_icon(ctx.icon_size);
  return ctx;
}

}  // namespace veldra::shell
