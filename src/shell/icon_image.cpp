/*
 * Computes the emblem pixel by pixel, derives the tray's variants from it, stamps badge discs onto
 * images and packs an image as PNG. Text is first reduced to small numbers by tray_style_from_text
 * and attention_from_text; the style number then indexes the array that tray_style_images builds,
 * so its order and those numbers must change together. The emblem is built once and shared by
 * const reference, while the other image functions return new images and leave their input as it
 * was.
 */
#include "shell/icon_image.hpp"

#include <png.h>

#include <cmath>
#include <cstring>
#include <optional>

namespace quaverlin::shell {
namespace {

struct Colour {
  std::uint8_t r, g, b;
};

constexpr Colour kPermissionColour{234, 179, 8};
constexpr Colour kTaskCompleteColour{34, 197, 94};

std::optional<Colour> attention_colour(std::uint8_t attention) {
  if (attention == 1) return kPermissionColour;
  if (attention == 2) return kTaskCompleteColour;
  return std::nullopt;
}

// Whether (x, y) lies inside the regular hexagon of circumradius `r` around (cx, cy), pointy top.
bool inside_hexagon(double x, double y, double cx, double cy, double r) {
  // Taking absolute distances folds the six sides into one quadrant, with one upright and one
  // slanted edge left to test. For r = 15 the upright edge lies at dx = 12.99, and the slanted one
  // falls from dy = 15 at dx = 0 to 15 - 12.99 / 1.732 = 7.5 there.
  const double dx = std::abs(x - cx);
  const double dy = std::abs(y - cy);
  const double half_width = r * std::sqrt(3.0) / 2.0;
  if (dx > half_width) return false;
  return dy <= r - dx / std::sqrt(3.0);
}

IconImage build_application_icon() {
  IconImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      // Sampling at pixel centres keeps the shape symmetric about 16.0: columns 15 and 16 sit at
      // 15.5 and 16.5.
      const double px = x + 0.5;
      const double py = y + 0.5;
      std::uint8_t* pixel = &image.rgba[(y * 32 + x) * 4];
      // A skipped pixel keeps the zeros the buffer was filled with, so it stays fully transparent.
      if (!inside_hexagon(px, py, 16.0, 16.0, 15.0)) continue;
      const bool core = inside_hexagon(px, py, 16.0, 16.0, 8.0);
      const bool ring = !inside_hexagon(px, py, 16.0, 16.0, 12.5);
      // Grows from top to bottom and stays below 1, so the largest shaded sums, such as 160 + 40 *
      // shade, stay below 200 and fit a byte.
      const double shade = py / 32.0;
      if (core) {
        pixel[0] = 77, pixel[1] = 134, pixel[2] = 230;
      } else if (ring) {
        pixel[0] = static_cast<std::uint8_t>(30 + 20 * shade);
        pixel[1] = static_cast<std::uint8_t>(64 + 40 * shade);
        pixel[2] = static_cast<std::uint8_t>(160 + 40 * shade);
      } else {
        pixel[0] = static_cast<std::uint8_t>(120 + 40 * shade);
        pixel[1] = static_cast<std::uint8_t>(170 + 30 * shade);
        pixel[2] = 245;
      }
      pixel[3] = 255;
    }
  }
  return image;
}

void draw_disc(IconImage& image, int cx, int cy, int radius, Colour colour, int from_x, int from_y) {
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  for (int y = from_y; y <= height - 1; ++y) {
    for (int x = from_x; x <= width - 1; ++x) {
      // On an image under 11 pixels wide or high the badge's start is negative; such a coordinate
      // must be skipped before the cast to size_t turns it into a huge index.
      if (x < 0 || y < 0) continue;
      // Compares squares, with the rim included: at radius 5 the offset (3, 4) gives 25 and is
      // drawn, (4, 4) gives 32 and is not.
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
      std::uint8_t* pixel = &image.rgba[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
      pixel[0] = colour.r, pixel[1] = colour.g, pixel[2] = colour.b, pixel[3] = 255;
    }
  }
}

}  // namespace

const IconImage& application_icon() {
  static const IconImage icon = build_application_icon();
  return icon;
}

std::uint8_t tray_style_from_text(std::string_view style) {
  if (style == "black") return 1;
  if (style == "white") return 2;
  return 0;
}

std::uint8_t attention_from_text(std::string_view state) {
  if (state == "permission") return 1;
  if (state == "task_complete") return 2;
  return 0;
}

std::array<IconImage, 3> tray_style_images(const IconImage& colour) {
  std::array<IconImage, 3> images{colour, colour, colour};
  for (std::size_t i = 0; i + 4 <= colour.rgba.size(); i += 4) {
    // A fully transparent pixel keeps its colour bytes in all three images.
    if (colour.rgba[i + 3] == 0) continue;
    std::memset(&images[1].rgba[i], 0, 3);
    std::memset(&images[2].rgba[i], 255, 3);
  }
  return images;
}

IconImage render_tray_image(const std::array<IconImage, 3>& images, std::uint8_t style, std::uint8_t attention) {
  // A number above 2 is taken as white, whereas unknown text became 0, colour, in
  // tray_style_from_text.
  IconImage image = images[style <= 2 ? style : 2];
  if (auto colour = attention_colour(attention)) {
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    // At 32 x 32 the centre is (26, 26) and the scan starts at 21, so the disc just reaches the
    // last column, 26 + 5 = 31.
    draw_disc(image, width - 6, height - 6, 5, *colour, width - 11, height - 11);
  }
  return image;
}

IconImage attention_overlay(std::uint8_t attention) {
  auto colour = attention_colour(attention);
  if (!colour) return {};
  IconImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  draw_disc(image, 8, 8, 8, *colour, 0, 0);
  return image;
}

Result<std::vector<std::uint8_t>> encode_png(const IconImage& image) {
  // libpng gets a bare pointer without a length, so the buffer must match the dimensions exactly.
  // The empty image of attention_overlay is refused here too.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(AppError::internal("png header write failed: invalid image size"));
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the encoded size; a row stride of 0 means tightly
  // packed rows.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return std::unexpected(AppError::internal(std::string("png header write failed: ") + png.message));
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return std::unexpected(AppError::internal(std::string("png pixel write failed: ") + png.message));
  }
  // The second call leaves the number of bytes really written in `size`.
  bytes.resize(size);
  return bytes;
}

}  // namespace quaverlin::shell
