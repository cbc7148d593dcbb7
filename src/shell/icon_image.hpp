#pragma once
// RGBA images of the shell: the application's emblem (window and tray icon),
// the tray's three styles and its attention badge, and PNG encoding.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::shell {

struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel, alpha not premultiplied

  friend bool operator==(const IconImage&, const IconImage&) = default;
};

// The 32 x 32 emblem: a blue hexagon on a transparent ground.
const IconImage& application_icon();

// Tray styles: 0 colour, 1 black, 2 white. "black" and "white" exactly; any other text is colour.
std::uint8_t tray_style_from_text(std::string_view style);
// Attention: "permission" 1, "task_complete" 2, any other text 0.
std::uint8_t attention_from_text(std::string_view state);

// Colour, black and white: every pixel that is not fully transparent takes
// black or white in the last two; alpha stays.
std::array<IconImage, 3> tray_style_images(const IconImage& colour);

// The image of a style with the attention badge drawn in: a disc of radius 5
// whose centre lies 6 pixels in from the right and bottom edges, clipped at
// the image's edges; attention 0 draws nothing.
IconImage render_tray_image(const std::array<IconImage, 3>& images, std::uint8_t style, std::uint8_t attention);

// The 16 x 16 overlay for the window's attention; empty for attention 0.
IconImage attention_overlay(std::uint8_t attention);

// PNG, 8-bit RGBA.
Result<std::vector<std::uint8_t>> encode_png(const IconImage& image);

}  // namespace quaverlin::shell
