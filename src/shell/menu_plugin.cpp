/*
 * Keeps menus as a map of numbered nodes whose children are numbers and not pointers, and changes
 * them through named commands with JSON arguments. `run` picks the command, `create` builds a node
 * and the nodes below it, and `items_of` turns a list from the front end into numbers ready to
 * insert. Closing a node does not touch its parents, so a child list may hold numbers that no
 * longer exist, and code that walks the lists has to look each one up. Nothing here locks, so
 * calls on one object must not overlap.
 */
#include "shell/menu_plugin.hpp"

#include <algorithm>
#include <array>

namespace quaverlin::shell {
namespace {

constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::array<std::string_view, 6> kKinds{"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

AppError refusal(std::string text) { return AppError::invalid_operation(std::move(text)); }

// A value of another kind gives nullopt just as a missing key does, so callers report both the
// same way.
std::optional<std::uint64_t> unsigned_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  if (value == nullptr || value->kind() != json::Kind::unsigned_integer) return std::nullopt;
  return value->as_unsigned();
}

// A missing or null value means the empty text; a value of another kind is refused. The limit
// counts bytes and not letters: 2048 letters of two bytes each fit, 2049 do not.
Result<std::string> text_of(const json::Value* value, std::string_view key) {
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string() || value->as_string().size() > kMaxTextBytes) {
    return fail(refusal("`" + std::string(key) + "` must be a text of at most 4096 bytes"));
  }
  return value->as_string();
}

bool is_container(const MenuNode& node) { return node.kind == "Menu" || node.kind == "Submenu"; }

}  // namespace

const MenuNode* MenuResources::find(std::uint64_t rid) const {
  auto found = nodes_.find(rid);
  return found == nodes_.end() ? nullptr : &found->second;
}

// The number must exist, since `at` throws otherwise; callers look it up with `find` first.
json::Value MenuResources::triple(std::uint64_t rid) const {
  const MenuNode& node = nodes_.at(rid);
  return json::Value(json::Array{json::Value(rid), json::Value(node.id), json::Value(node.kind)});
}

// Tells whether `rid` is `root` itself or lies below it, which is asked before a menu is added to
// another. If submenu 2 is in menu 1, adding 1 to 2 would close a loop: contains(1, 2) is true and
// the addition is refused. The depth limit bounds the recursion.
bool MenuResources::contains(std::uint64_t root, std::uint64_t rid, std::size_t depth) const {
  if (root == rid) return true;
  const MenuNode* node = find(root);
  if (node == nullptr || depth > kMaxDepth) return false;
  return std::any_of(node->children.begin(), node->children.end(),
                     [&](std::uint64_t child) { return contains(child, rid, depth + 1); });
}

// The id of `root` itself is not compared. Each child is compared before its own children, and the
// first match wins when ids repeat: with a submenu holding "x" followed by a sibling "x", the one
// inside the submenu is found.
std::optional<std::uint64_t> MenuResources::find_id(std::uint64_t root, std::string_view id, std::size_t depth) const {
  const MenuNode* node = find(root);
  if (node == nullptr || depth > kMaxDepth) return std::nullopt;
  for (std::uint64_t child : node->children) {
    const MenuNode* item = find(child);
    // A closed child is still listed by its parent; it is skipped.
    if (item == nullptr) continue;
    if (item->id == id) return child;
    if (auto deeper = find_id(child, id, depth + 1)) return deeper;
  }
  return std::nullopt;
}

// Builds one node from its options and then, by calling itself, the nodes in `items`. The answer
// is the number of the outermost one.
Result<std::uint64_t> MenuResources::create(std::string_view kind, const json::Value& options, std::size_t depth) {
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    return fail(refusal("unknown menu item kind: " + std::string(kind)));
  }
  // `new` starts at depth 0 and each nested options object adds one, so 17 levels (0 to 16) can be
  // created in one call. The count limit below is checked for every nested node too.
  if (depth > kMaxDepth) return fail(refusal("menu nested too deeply"));
  if (nodes_.size() >= kMaxResources) return fail(refusal("too many menu resources"));
  MenuNode node;
  node.kind = std::string(kind);
  // The fields are gathered in a local node, so a refusal up to the insertion below leaves this
  // node out of the map.
  auto id = text_of(options.find("id"), "id");
  if (!id) return fail(id.error());
  auto text = text_of(options.find("text"), "text");
  if (!text) return fail(text.error());
  auto accelerator = text_of(options.find("accelerator"), "accelerator");
  if (!accelerator) return fail(accelerator.error());
  node.text = std::move(*text);
  node.accelerator = std::move(*accelerator);
  // Unlike the texts, a flag of the wrong kind is not refused: the default stays, which is enabled
  // and not checked.
  if (const json::Value* enabled = options.find("enabled"); enabled != nullptr && enabled->is_bool()) {
    node.enabled = enabled->as_bool();
  }
  if (const json::Value* checked = options.find("checked"); checked != nullptr && checked->is_bool()) {
    node.checked = checked->as_bool();
  }
  if (kind == "Predefined") {
    // `item` is either a text such as "Separator" or an object whose first key is the name:
    // {"About": {}} gives "About". The name also serves as the label when no text was given.
    const json::Value* item = options.find("item");
    if (item != nullptr && item->is_string()) node.predefined = item->as_string();
    else if (item != nullptr && item->is_object() && !item->as_object().empty()) node.predefined = item->as_object().begin()->first;
    else return fail(refusal("a predefined item needs `item`"));
    if (node.text.empty()) node.text = node.predefined;
  }
  // Numbers start at 1 and only grow, so a closed number is not given out again and 0 names no
  // node. Without an id of its own, node 7 gets "item-7".
  const std::uint64_t rid = ++last_rid_;
  node.id = id->empty() ? "item-" + std::to_string(rid) : std::move(*id);
  // The node enters the map before its children are made, so a parent has a lower number than the
  // children created with it.
  nodes_.emplace(rid, std::move(node));
  if (const json::Value* items = options.find("items"); items != nullptr && items->is_array()) {
    if (!is_container(nodes_.at(rid))) return fail(refusal("only a menu or submenu holds items"));
    for (const auto& item : items->as_array()) {
      std::uint64_t child = 0;
      // An entry is either a reference to an existing node, of which only the number is read, or
      // an options object from which a new node is made.
      if (item.is_array() && item.as_array().size() >= 1 && item.as_array()[0].kind() == json::Kind::unsigned_integer) {
        child = item.as_array()[0].as_unsigned();
        if (find(child) == nullptr) return fail(refusal("unknown menu resource " + std::to_string(child)));
      } else if (item.is_object()) {
        const json::Value* item_kind = item.find("kind");
        // Without a `kind`, the keys decide, and their order matters: an object with both `items`
        // and `checked` becomes a "Submenu", not a "Check".
        std::string made_kind = item_kind != nullptr && item_kind->is_string() ? item_kind->as_string()
                                : item.find("items") != nullptr                 ? "Submenu"
                                : item.find("item") != nullptr                  ? "Predefined"
                                : item.find("checked") != nullptr               ? "Check"
                                                                                : "MenuItem";
        auto made = create(made_kind, item, depth + 1);
        if (!made) return fail(made.error());
        child = *made;
      } else {
        return fail(refusal("a menu item is [rid, kind] or an options object"));
      }
      nodes_.at(rid).children.push_back(child);
    }
  }
  return rid;
}

// Resolves the list meant for the menu `into` but does not change that menu's children. The caller
// inserts the numbers only once the whole list has passed, so a refused entry leaves no half-added
// list.
Result<std::vector<std::uint64_t>> MenuResources::items_of(const json::Value& args, std::uint64_t into) {
  const json::Value* items = args.find("items");
  if (items == nullptr || !items->is_array()) return fail(refusal("missing `items`"));
  std::vector<std::uint64_t> rids;
  for (const auto& item : items->as_array()) {
    std::uint64_t rid = 0;
    if (item.is_array() && !item.as_array().empty() && item.as_array()[0].kind() == json::Kind::unsigned_integer) {
      rid = item.as_array()[0].as_unsigned();
      if (find(rid) == nullptr) return fail(refusal("unknown menu resource " + std::to_string(rid)));
    } else if (item.is_object()) {
      auto made = create(item.find("items") != nullptr ? "Submenu" : "MenuItem", item, 1);
      if (!made) return fail(made.error());
      rid = *made;
    } else {
      return fail(refusal("a menu item is [rid, kind] or an options object"));
    }
    // Needed for new nodes as well as for references, because an options object can name `into`
    // further down: adding {"items": [[5, "Submenu"]]} to menu 5 is refused.
    if (contains(rid, into)) return fail(refusal("a menu cannot hold itself"));
    rids.push_back(rid);
  }
  return rids;
}

// The commands that need no existing node come first; from the `rid` lookup on, each command works
// on the node found there.
Result<json::Value> MenuResources::run(std::string_view command, const json::Value& args) {
  if (command == "new") {
    const json::Value* kind = args.find("kind");
    // Stands in when `options` is missing. A missing `kind` becomes the empty text, which `create`
    // refuses.
    static const json::Value no_options{json::Object{}};
    const json::Value* options = args.find("options");
    auto rid = create(kind != nullptr && kind->is_string() ? kind->as_string() : "", options ? *options : no_options, 0);
    if (!rid) return fail(rid.error());
    return json::Value(json::Array{json::Value(*rid), json::Value(nodes_.at(*rid).id)});
  }
  if (command == "create_default") {
    // On a fresh object this makes the menu 1, the submenu "File" 2 and the predefined item "Quit"
    // 3, and answers [1, "item-1"]. The inner kinds follow from the keys `items` and `item`.
    json::Value options = json::Value(json::Object{
        {"items", json::Value(json::Array{json::Value(json::Object{
                      {"text", json::Value("File")},
                      {"items", json::Value(json::Array{json::Value(json::Object{{"item", json::Value("Quit")}})})}})})}});
    auto rid = create("Menu", options, 0);
    if (!rid) return fail(rid.error());
    return json::Value(json::Array{json::Value(*rid), json::Value(nodes_.at(*rid).id)});
  }
  // Answered before the lookup of `rid`, so these succeed whatever their arguments are.
  if (command.ends_with("_for_nsapp")) return json::Value(nullptr);  // a macOS menu role: nothing here
  const auto rid = unsigned_arg(args, "rid");
  if (!rid || find(*rid) == nullptr) return fail(refusal("unknown menu resource"));
  // The reference stays valid while `create` adds nodes, because std::map does not move its
  // elements.
  MenuNode& node = nodes_.at(*rid);
  if (command == "append" || command == "prepend" || command == "insert") {
    if (!is_container(node)) return fail(refusal("only a menu or submenu holds items"));
    auto items = items_of(args, *rid);
    if (!items) return fail(items.error());
    auto& children = nodes_.at(*rid).children;
    // The new items keep their order: prepending 7 and 8 to a list holding 1 gives 7, 8, 1. An
    // insert position past the end is cut to the end, so position 9 in a list of three means 3.
    std::size_t at = command == "append" ? children.size() : 0;
    if (command == "insert") {
      const auto position = unsigned_arg(args, "position");
      if (!position) return fail(refusal("missing `position`"));
      at = std::min<std::size_t>(*position, children.size());
    }
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
    return json::Value(nullptr);
  }
  if (command == "remove") {
    const json::Value* item = args.find("item");
    if (item == nullptr || !item->is_array() || item->as_array().empty() ||
        item->as_array()[0].kind() != json::Kind::unsigned_integer) {
      return fail(refusal("missing `item`"));
    }
    // Takes out every occurrence of the number, and a number that is not in the list is no error.
    // The node itself stays in the map and can be added again.
    std::erase(node.children, item->as_array()[0].as_unsigned());
    return json::Value(nullptr);
  }
  if (command == "remove_at") {
    const auto position = unsigned_arg(args, "position");
    if (!position) return fail(refusal("missing `position`"));
    // A position past the end answers null and is not refused.
    if (*position >= node.children.size()) return json::Value(nullptr);
    // Read before the erase, since the answer describes the item taken out. A child closed earlier
    // is taken out too but answers null.
    const std::uint64_t removed = node.children[*position];
    node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(*position));
    return find(removed) != nullptr ? triple(removed) : json::Value(nullptr);
  }
  if (command == "items") {
    json::Array items;
    for (std::uint64_t child : node.children) {
      if (find(child) != nullptr) items.push_back(triple(child));
    }
    return json::Value(std::move(items));
  }
  if (command == "get") {
    const json::Value* id = args.find("id");
    if (id == nullptr || !id->is_string()) return fail(refusal("missing `id`"));
    auto found = find_id(*rid, id->as_string());
    return found ? triple(*found) : json::Value(nullptr);
  }
  if (command == "text") return json::Value(node.text);
  if (command == "is_enabled") return json::Value(node.enabled);
  if (command == "is_checked") return json::Value(node.checked);
  if (command == "set_text") {
    // A missing or null `text` passes as the empty text and so clears the label; a refused one
    // leaves the old label in place.
    auto text = text_of(args.find("text"), "text");
    if (!text) return fail(text.error());
    node.text = std::move(*text);
    return json::Value(nullptr);
  }
  if (command == "set_enabled" || command == "set_checked") {
    const json::Value* flag = args.find(command == "set_enabled" ? "enabled" : "checked");
    if (flag == nullptr || !flag->is_bool()) return fail(refusal("missing flag"));
    (command == "set_enabled" ? node.enabled : node.checked) = flag->as_bool();
    return json::Value(nullptr);
  }
  if (command == "set_accelerator") {
    // As with the label, null takes the accelerator away.
    auto accelerator = text_of(args.find("accelerator"), "accelerator");
    if (!accelerator) return fail(accelerator.error());
    node.accelerator = std::move(*accelerator);
    return json::Value(nullptr);
  }
  if (command == "set_icon") return json::Value(nullptr);  // menus here show no icons
  return fail(refusal("unknown menu command: " + std::string(command)));
}

Result<json::Value> MenuResources::set_as_bar(const json::Value& args) {
  const auto rid = unsigned_arg(args, "rid");
  // Only a "Menu" can be the bar, not a "Submenu".
  if (!rid || find(*rid) == nullptr || nodes_.at(*rid).kind != "Menu") return fail(refusal("unknown menu resource"));
  // Worked out before `bar_` changes. Setting the menu that is already the bar answers that same
  // menu.
  json::Value previous = bar_ && find(*bar_) != nullptr ? json::Value(json::Array{json::Value(*bar_), json::Value(nodes_.at(*bar_).id)})
                                                       : json::Value(nullptr);
  bar_ = *rid;
  return previous;
}

// Closing an unknown number does nothing. The children of a closed menu remain as resources of
// their own, and the bar is forgotten if it was this menu.
void MenuResources::close(std::uint64_t rid) {
  nodes_.erase(rid);
  if (bar_ == rid) bar_.reset();
}

}  // namespace quaverlin::shell
