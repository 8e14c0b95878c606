/* SPDX-License-Identifier: BSD-3-Clause */
// A small RGB drawing surface for the tools' pictures: filled and outlined
// rectangles, text in a built-in bitmap font, PNG in and out (stb).
#ifndef NN_TOOLS_CANVAS_H
#define NN_TOOLS_CANVAS_H

#include <cstdint>
#include <string>
#include <vector>

namespace nntool {

struct Rgb {
  uint8_t r, g, b;
};

enum class ImageFormat { kPng, kJpeg };

// The most pixels a canvas may have: 2^28 (768 MiB of RGB), far beyond any
// camera picture, and a clear refusal instead of an allocation failure for
// the sizes a tensor folder or a command line may name (up to 2^31 - 1 a side).
constexpr uint64_t kMaxCanvasPixels = uint64_t{1} << 28;
constexpr const char *kMaxCanvasText = "268435456 (2^28)";

// Whether a width x height canvas is within kMaxCanvasPixels; else false
// with a message naming the size and the limit.
bool canvas_fits(int64_t width, int64_t height, std::string &error);

// The format a picture path asks for by its extension (.png, .jpg, .jpeg,
// any case); false for any other.
bool image_format_of(const std::string &path, ImageFormat &format);

class Canvas {
 public:
  // Callers check canvas_fits first: beyond it this may not allocate.
  Canvas(int width, int height, Rgb fill);

  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<uint8_t> &pixels() const { return pixels_; }

  void set(int x, int y, Rgb c);
  // Half-open ranges [x0, x1) x [y0, y1), clipped to the canvas.
  void fill_rect(int x0, int y0, int x1, int y1, Rgb c);
  void outline_rect(int x0, int y0, int x1, int y1, int thickness, Rgb c);
  // Text with its top-left corner at (x, y), each font pixel scale x scale.
  void text(int x, int y, const std::string &s, Rgb c, int scale = 1);
  static int text_width(const std::string &s, int scale = 1);
  static int text_height(int scale = 1);

  // Reads a PNG or JPEG (any channel count, converted to RGB); pictures
  // beyond kMaxCanvasPixels are refused before they are decoded.
  static bool load_png(const std::string &path, Canvas &out, std::string &error);
  // The size of a picture file, from its header alone.
  static bool picture_size(const std::string &path, int &width, int &height, std::string &error);
  // Writes the canvas as an RGB PNG (callers write through an OutputFile).
  bool write_png(const std::string &path, std::string &error) const;
  // Writes the canvas as PNG or JPEG.
  bool write(const std::string &path, ImageFormat format, std::string &error) const;

 private:
  int width_, height_;
  std::vector<uint8_t> pixels_;
};

}  // namespace nntool

#endif  // NN_TOOLS_CANVAS_H
