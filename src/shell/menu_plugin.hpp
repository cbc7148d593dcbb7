#pragma once
// The front end's menus ("plugin:menu|..."): menus, submenus and items held
// as numbered resources, built and changed by the front end, then shown as a
// pop-up or set as the window's menu bar. Choosing an item sends the event
// "menu:item" with the item's id. `resources|close` drops a resource.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::shell {

struct MenuNode {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::string predefined;  // "Separator", "Quit", ... for a predefined item
  std::vector<std::uint64_t> children;
};

class MenuResources {
 public:
  static constexpr std::size_t kMaxResources = 4096;
  static constexpr std::size_t kMaxDepth = 16;

  // Every menu command but `popup`, `set_as_app_menu` and `set_as_window_menu`
  // (which need the window; see below) and the macOS-only ones (no effect).
  Result<json::Value> run(std::string_view command, const json::Value& args);
  // `set_as_app_menu` / `set_as_window_menu`: remembers the menu and answers
  // the one it replaces ([rid, id] or null).
  Result<json::Value> set_as_bar(const json::Value& args);
  // `resources|close`.
  void close(std::uint64_t rid);

  [[nodiscard]] const MenuNode* find(std::uint64_t rid) const;
  [[nodiscard]] std::optional<std::uint64_t> bar() const { return bar_; }
  // The rid of the item whose id is `id` (depth-first from `root`).
  [[nodiscard]] std::optional<std::uint64_t> find_id(std::uint64_t root, std::string_view id, std::size_t depth = 0) const;

 private:
  Result<std::uint64_t> create(std::string_view kind, const json::Value& options, std::size_t depth);
  Result<std::vector<std::uint64_t>> items_of(const json::Value& args, std::uint64_t into);
  bool contains(std::uint64_t root, std::uint64_t rid, std::size_t depth = 0) const;
  json::Value triple(std::uint64_t rid) const;

  std::uint64_t last_rid_ = 0;
  std::map<std::uint64_t, MenuNode> nodes_;
  std::optional<std::uint64_t> bar_;
};

}  // namespace quaverlin::shell
