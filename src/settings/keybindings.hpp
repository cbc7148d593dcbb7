/*
 * Holds the key texts with their defaults and maps each member to a settings key of the same name.
 * Since every field is defaulted, a file may override a single binding and leave the rest to the
 * initialisers. No step here checks the texts or looks for clashes between actions.
 */
#pragma once
// The `keybindings` section of the settings: one key (or list of keys) per
// front-end action. The core stores the texts and never interprets them.

#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::settings {

struct KeybindingsConfig {
  // Empty means Command on macOS and Control elsewhere.
  std::string modifier_key;
  // From here on the initialisers are the shipped bindings. Changing one also changes the binding
  // for users whose file lacks that key, but not for those whose saved file already spells it out.
  std::string prev_change = ",";
  std::string next_change = ".";
  std::string visual_mode = "v";
  std::string escape = "Escape";
  // The five list members accept several keys for one action, and their order is part of the
  // stored value.
  std::vector<std::string> up{"ArrowUp", "k"};
  std::vector<std::string> down{"ArrowDown", "j"};
  std::vector<std::string> left{"ArrowLeft", "h"};
  std::vector<std::string> right{"ArrowRight", "l"};
  // The first entry is a single space character, not an empty text.
  std::vector<std::string> yank{" ", "y"};
  std::string chat_scroll_up = "k";
  std::string chat_scroll_down = "j";
  std::string new_session = "s";
  // Repeats across actions are allowed: "k" is also a default of up, chat_scroll_up and wm_dir_up.
  std::string new_checkpoint = "k";
  std::string inject_context = "i";
  std::string wm_new_shell = "`";
  // A C++ escape for one backslash; the stored text is a single character.
  std::string wm_cycle_layout = "\\";
  std::string wm_focus_prev = "[";
  std::string wm_focus_next = "]";
  std::string wm_swap_master = "Enter";
  std::string wm_scroll_left = "h";
  std::string wm_scroll_right = "l";
  std::string wm_focus_mod = "mod";
  // The combination is kept as one string; the parts around the plus sign are not split or checked
  // here.
  std::string wm_resize_mod = "mod+shift";
  std::string wm_swap_mod = "mod+alt";
  std::string wm_dir_left = "h";
  std::string wm_dir_right = "l";
  std::string wm_dir_up = "k";
  std::string wm_dir_down = "j";
  std::string git_push = "p";
  std::string git_integrate = "m";
  std::string git_update = "u";

  // Lists compare in order, so {"k", "ArrowUp"} differs from the default of up although it holds
  // the same keys.
  friend bool operator==(const KeybindingsConfig&, const KeybindingsConfig&) = default;
};

constexpr auto describe(records::tag<KeybindingsConfig>) {
  using R = KeybindingsConfig;
  // An empty modifier_key is written as well, since no field here has a skip rule.
  return records::record<R>("KeybindingsConfig",
      records::field("modifier_key", &R::modifier_key).defaulted(),
      records::field("prev_change", &R::prev_change).defaulted(),
      records::field("next_change", &R::next_change).defaulted(),
      records::field("visual_mode", &R::visual_mode).defaulted(),
      records::field("escape", &R::escape).defaulted(),
      records::field("up", &R::up).defaulted(),
      records::field("down", &R::down).defaulted(),
      records::field("left", &R::left).defaulted(),
      records::field("right", &R::right).defaulted(),
      records::field("yank", &R::yank).defaulted(),
      records::field("chat_scroll_up", &R::chat_scroll_up).defaulted(),
      records::field("chat_scroll_down", &R::chat_scroll_down).defaulted(),
      records::field("new_session", &R::new_session).defaulted(),
      records::field("new_checkpoint", &R::new_checkpoint).defaulted(),
      records::field("inject_context", &R::inject_context).defaulted(),
      records::field("wm_new_shell", &R::wm_new_shell).defaulted(),
      records::field("wm_cycle_layout", &R::wm_cycle_layout).defaulted(),
      records::field("wm_focus_prev", &R::wm_focus_prev).defaulted(),
      records::field("wm_focus_next", &R::wm_focus_next).defaulted(),
      records::field("wm_swap_master", &R::wm_swap_master).defaulted(),
      records::field("wm_scroll_left", &R::wm_scroll_left).defaulted(),
      records::field("wm_scroll_right", &R::wm_scroll_right).defaulted(),
      records::field("wm_focus_mod", &R::wm_focus_mod).defaulted(),
      records::field("wm_resize_mod", &R::wm_resize_mod).defaulted(),
      records::field("wm_swap_mod", &R::wm_swap_mod).defaulted(),
      records::field("wm_dir_left", &R::wm_dir_left).defaulted(),
      records::field("wm_dir_right", &R::wm_dir_right).defaulted(),
      records::field("wm_dir_up", &R::wm_dir_up).defaulted(),
      records::field("wm_dir_down", &R::wm_dir_down).defaulted(),
      records::field("git_push", &R::git_push).defaulted(),
      records::field("git_integrate", &R::git_integrate).defaulted(),
      records::field("git_update", &R::git_update).defaulted());
}

// Defined in the header, so it must be inline for several source files to include it without
// duplicate definitions.
inline KeybindingsConfig default_keybindings_config() { return KeybindingsConfig{}; }

}  // namespace quaverlin::settings
