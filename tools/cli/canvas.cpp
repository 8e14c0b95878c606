// SPDX-License-Identifier: BSD-3-Clause
// Drawing surface: rectangles, the stb bitmap font, PNG through stb.

#include "canvas.h"

#include <stb_easy_font.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cctype>


namespace nntool {
namespace {

// stb_easy_font emits one quad (4 vertices of 16 bytes) per lit run.
struct FontVertex {
  // Three floats and four colour bytes make up the 16 bytes stb writes per vertex. The field order
  // is stb's, and text reads the positions through it.
  float x, y, z;
  unsigned char color[4];
};
constexpr int kFontHeight = 7;  // pixels of the tallest glyph at scale 1
constexpr int kJpegQuality = 92;

}  // namespace

Canvas::Canvas(int width, int height, Rgb fill)
    : width_(width), height_(height), pixels_(size_t(width) * size_t(height) * 3) {
  // Relies on width_ and height_ being set already, since fill_rect clips to them.
  fill_rect(0, 0, width, height, fill);
}

// Pixels outside the canvas are dropped silently, so shapes may hang over an edge.
void Canvas::set(int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // Rows run from the top, three bytes a pixel: on a canvas 100 wide, (2, 1) starts at byte (100 +
  // 2) * 3 = 306.
  uint8_t *p = &pixels_[(size_t(y) * size_t(width_) + size_t(x)) * 3];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

void Canvas::fill_rect(int x0, int y0, int x1, int y1, Rgb c) {
  // Clipping before the loops bounds the work by the canvas, however large the rectangle. An empty
  // or reversed range draws nothing.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, width_);
  y1 = std::min(y1, height_);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) set(x, y, c);
}

// The border lies inside the rectangle: from y0 = 10 to y1 = 20 with thickness 2 it covers rows
// 10, 11, 18 and 19. The bars overlap at the corners, harmless with one plain colour.
void Canvas::outline_rect(int x0, int y0, int x1, int y1, int thickness, Rgb c) {
  fill_rect(x0, y0, x1, y0 + thickness, c);
  fill_rect(x0, y1 - thickness, x1, y1, c);
  fill_rect(x0, y0, x0 + thickness, y1, c);
  fill_rect(x1 - thickness, y0, x1, y1, c);
}

void Canvas::text(int x, int y, const std::string &s, Rgb c, int scale) {
  // Room for 1000 quads; stb stops adding quads when the buffer is full, so a longer text loses
  // its end.
  static FontVertex buffer[4 * 1000];
  // stb takes a non-const char pointer, hence the copy.
  std::string copy = s;
  unsigned char color[4] = {c.r, c.g, c.b, 255};
  const int quads = stb_easy_font_print(0, 0, copy.data(), color, buffer, sizeof buffer);
  for (int q = 0; q < quads; ++q) {
    // Vertices 0 and 2 are the top-left and bottom-right corners of a quad.
    const FontVertex &a = buffer[4 * q];
    const FontVertex &b = buffer[4 * q + 2];
    // The text was laid out at the origin, so scaling comes before the offset: a run from 3 to 5
    // at scale 2 covers x + 6 up to x + 10.
    fill_rect(x + int(a.x) * scale, y + int(a.y) * scale, x + int(b.x) * scale, y + int(b.y) * scale, c);
  }
}

int Canvas::text_width(const std::string &s, int scale) {
  std::string copy = s;
  return stb_easy_font_width(copy.data()) * scale;
}

int Canvas::text_height(int scale) { return kFontHeight * scale; }

bool canvas_fits(int64_t width, int64_t height, std::string &error) {
  // Both sides are known to be positive before the unsigned product, which stays below 2^62 for
  // int32 sides.
  if (width > 0 && height > 0 && uint64_t(width) * uint64_t(height) <= kMaxCanvasPixels) return true;
  error = std::to_string(width) + " x " + std::to_string(height) + " is " +
          std::to_string(uint64_t(width) * uint64_t(height)) + " pixels, more than the " + kMaxCanvasText +
          " a picture may have here";
  return false;
}

bool Canvas::picture_size(const std::string &path, int &width, int &height, std::string &error) {
  int channels = 0;
  if (stbi_info(path.c_str(), &width, &height, &channels) == 0) {
    error = path + ": cannot read image (" + stbi_failure_reason() + ")";
    return false;
  }
  return true;
}

bool Canvas::load_png(const std::string &path, Canvas &out, std::string &error) {
  int w = 0, h = 0, channels = 0;
  if (!picture_size(path, w, h, error)) return false;
  if (!canvas_fits(w, h, error)) {
    error = path + ": " + error;
    return false;
  }
  // The final 3 makes stb convert to RGB; channels receives the file's own count and is not used.
  unsigned char *data = stbi_load(path.c_str(), &w, &h, &channels, 3);
  if (data == nullptr) {
    error = path + ": cannot read image (" + stbi_failure_reason() + ")";
    return false;
  }
  out = Canvas(w, h, Rgb{0, 0, 0});
  // stb's rows are packed from the top without padding, as in pixels_, so one copy does.
  std::copy(data, data + size_t(w) * size_t(h) * 3, out.pixels_.begin());
  stbi_image_free(data);
  return true;
}

bool Canvas::write_png(const std::string &path, std::string &error) const {
  if (stbi_write_png(path.c_str(), width_, height_, 3, pixels_.data(), width_ * 3) == 0) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// The format alone picks the encoder and the path's extension is not consulted, so a temporary
// name works too.
bool Canvas::write(const std::string &path, ImageFormat format, std::string &error) const {
  if (format == ImageFormat::kPng) return write_png(path, error);
  if (stbi_write_jpg(path.c_str(), width_, height_, 3, pixels_.data(), kJpegQuality) == 0) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool image_format_of(const std::string &path, ImageFormat &format) {
  const size_t dot = path.find_last_of('.');
  // A slash after the last dot means that the dot belongs to a folder: out.d/picture has no
  // extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") format = ImageFormat::kPng;
  else if (ext == "jpg" || ext == "jpeg") format = ImageFormat::kJpeg;
  else return false;
  return true;
}

}  // namespace nntool
