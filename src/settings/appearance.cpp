#include "settings/appearance.hpp"

#include <cmath>
#include <limits>

namespace quaverlin::settings {

bool is_default_font(const FontConfig& font) {
  return font.font.empty() && font.font_size == 12 && font.font_weight == 400 &&
         std::fabs(font.line_height - 1.5) < std::numeric_limits<double>::epsilon();
}

AppearanceConfig default_appearance_config() { return AppearanceConfig{}; }

namespace {

// The legacy fields count as set unless all four hold their defaults exactly;
// a line height that is not a number counts as set.
bool legacy_code_font_is_default(const AppearanceConfig& a) {
  return a.mono_font.empty() && a.code_font_size == 12 && a.code_font_weight == 400 &&
         a.code_line_height == 1.5;
}

}  // namespace

bool migrate_legacy_code_font(AppearanceConfig& appearance) {
  if (legacy_code_font_is_default(appearance)) return false;
  const FontConfig legacy{appearance.mono_font, appearance.code_font_size,
                          appearance.code_font_weight, appearance.code_line_height};
  bool moved = false;
  for (FontConfig* area : {&appearance.agent_font, &appearance.terminal_font, &appearance.diff_font}) {
    if (!is_default_font(*area)) continue;
    *area = legacy;
    moved = true;
  }
  if (!moved) return false;
  appearance.mono_font.clear();
  appearance.code_font_size = 12;
  appearance.code_font_weight = 400;
  appearance.code_line_height = 1.5;
  return true;
}

}  // namespace quaverlin::settings
