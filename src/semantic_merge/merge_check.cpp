#include "semantic_merge/merge_check.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/reparse.hpp"
#include "semantic_diff/text_diff.hpp"

namespace quaverlin::semantic_merge {

namespace {

// Same budget as the rest of the syntax work: past it the check cannot
// tell, and a merged text it could not parse in time counts as unparsed.
constexpr auto kCheckBudget = std::chrono::seconds(4);
constexpr std::size_t kMaxDepth = 2'000;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string_view node_text(TSNode node, std::string_view text) {
  const auto start = std::min<std::size_t>(ts_node_start_byte(node), text.size());
  const auto end = std::clamp<std::size_t>(ts_node_end_byte(node), start, text.size());
  return text.substr(start, end - start);
}

std::string without_space(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Field ids of one grammar, looked up once: a lookup by name compares
// strings every time.
struct Fields {
  TSFieldId name, key, path, attrpath, parameters, declarator;
  explicit Fields(const TSLanguage* language) {
    auto id = [language](std::string_view f) {
      return ts_language_field_id_for_name(language, f.data(), static_cast<std::uint32_t>(f.size()));
    };
    name = id("name");
    key = id("key");
    path = id("path");
    attrpath = id("attrpath");
    parameters = id("parameters");
    declarator = id("declarator");
  }
};

// The first child in each field a declaration is named by, found in one
// pass over the children: a lookup by field goes over them every time.
struct NamingChildren {
  TSNode name{}, key{}, path{}, attrpath{}, parameters{}, declarator{};

  NamingChildren(TSNode node, const Fields& fields) {
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor)) {
      const TSFieldId id = ts_tree_cursor_current_field_id(&cursor);
      if (id == 0) continue;
      for (auto [field_id, slot] : {std::pair{fields.name, &name}, std::pair{fields.key, &key},
                                    std::pair{fields.path, &path}, std::pair{fields.attrpath, &attrpath},
                                    std::pair{fields.parameters, &parameters},
                                    std::pair{fields.declarator, &declarator}}) {
        if (field_id == id && ts_node_is_null(*slot)) *slot = ts_tree_cursor_current_node(&cursor);
      }
    }
    ts_tree_cursor_delete(&cursor);
  }
};

// Nodes whose kind only says "this is a use": a call names what it calls,
// it declares nothing.
bool is_use(std::string_view kind) {
  return contains(kind, "call") || contains(kind, "invocation") || contains(kind, "expression") ||
         contains(kind, "argument");
}

// Kinds whose first named child is the key they define (grammars that give
// the key no field name).
constexpr std::array<std::string_view, 6> kKeyedByFirstChild = {"pair", "attribute", "Attribute",
                                                                 "table", "binding", "block_mapping_pair"};

std::optional<std::string> declared_name(TSNode node, std::string_view text, const Fields& fields) {
  const std::string_view kind = ts_node_type(node);
  if (is_use(kind)) return std::nullopt;
  const bool import_like = contains(kind, "import") || contains(kind, "include");
  const std::array<TSFieldId, 4> by_name = {fields.name, fields.key, fields.path, fields.attrpath};
  const std::array<TSFieldId, 4> by_path = {fields.path, fields.name, fields.key, fields.attrpath};
  std::optional<std::string> name;
  const NamingChildren own(node, fields);
  TSNode parameters = own.parameters;
  auto child_in = [&](const NamingChildren& children, TSFieldId id) {
    if (id == 0) return TSNode{};
    if (id == fields.name) return children.name;
    if (id == fields.key) return children.key;
    if (id == fields.path) return children.path;
    return id == fields.attrpath ? children.attrpath : TSNode{};
  };
  for (auto f : import_like ? by_path : by_name) {
    TSNode c = child_in(own, f);
    if (!ts_node_is_null(c)) {
      name = std::string(node_text(c, text));
      break;
    }
  }
  if (!name) {
    // C-like declarations name what they declare through declarators.
    TSNode d = own.declarator;
    for (int depth = 0; depth < 4 && !name && !ts_node_is_null(d); ++depth) {
      const NamingChildren inner(d, fields);
      if (!ts_node_is_null(inner.parameters)) parameters = inner.parameters;
      if (!ts_node_is_null(inner.name)) {
        name = std::string(node_text(inner.name, text));
      } else if (ts_node_named_child_count(d) == 0) {
        name = std::string(node_text(d, text));
      }
      d = inner.declarator;
    }
  }
  if (!name && std::find(kKeyedByFirstChild.begin(), kKeyedByFirstChild.end(), kind) != kKeyedByFirstChild.end() &&
      ts_node_named_child_count(node) > 0) {
    name = std::string(node_text(ts_node_named_child(node, 0), text));
  }
  if (!name) return std::nullopt;
  // Overloads differ in their parameters.
  if (!ts_node_is_null(parameters)) *name += without_space(node_text(parameters, text));
  return fmt::format("{}:{}", kind, *name);
}

}  // namespace

std::vector<std::string> duplicated_declarations(const TSTree* tree, std::string_view text) {
  std::vector<std::string> out;
  // Scopes are kept once and referred to by index: most nodes open none.
  std::vector<std::string> scopes{""};
  struct Frame {
    TSNode node;
    std::size_t scope;
    std::size_t depth;
  };
  std::vector<Frame> stack{{ts_tree_root_node(tree), 0, 0}};
  const Fields fields(ts_tree_language(tree));
  std::vector<std::string> seen;
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    if (frame.depth >= kMaxDepth) continue;
    seen.clear();
    TSTreeCursor cursor = ts_tree_cursor_new(frame.node);
    for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor)) {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (!ts_node_is_named(child)) continue;
      auto name = declared_name(child, text, fields);
      if (name) {
        seen.push_back(*name);
      } else {
        // A declaration statement that holds the named parts (`type T ...`
        // around its spec, `const a = 1` around its declarator) declares
        // them in this scope.
        const std::uint32_t inner = ts_node_named_child_count(child);
        for (std::uint32_t k = 0; k < inner && k < 64; ++k) {
          if (auto part = declared_name(ts_node_named_child(child, k), text, fields)) seen.push_back(*part);
        }
      }
      if (ts_node_named_child_count(child) == 0) continue;
      std::size_t scope = frame.scope;
      if (name) {
        scopes.push_back(scopes[frame.scope] + "/" + *name);
        scope = scopes.size() - 1;
      }
      stack.push_back({child, scope, frame.depth + 1});
    }
    ts_tree_cursor_delete(&cursor);
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 1; i < seen.size(); ++i) {
      if (seen[i] == seen[i - 1] && (i < 2 || seen[i] != seen[i - 2])) out.push_back(scopes[frame.scope] + "/" + seen[i]);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<std::string>> entry_names_in_range(const TSTree* tree, std::string_view text,
                                                             std::size_t start, std::size_t end) {
  const Fields fields(ts_tree_language(tree));
  std::vector<std::string> names;
  std::size_t covered = start;
  auto only_separators = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < text.size(); ++i) {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ';') return false;
    }
    return true;
  };
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  bool ok = true;
  bool descend = true;
  while (ok) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const std::size_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
    const bool outside = e <= start || s >= end;
    if (descend && !outside) {
      if (s >= start && e <= end && ts_node_is_named(node)) {
        auto name = declared_name(node, text, fields);
        if (!name || !only_separators(covered, s)) {
          ok = false;
          break;
        }
        names.push_back(std::move(*name));
        covered = e;
      } else if (!(s >= start && e <= end) && ts_tree_cursor_goto_first_child(&cursor)) {
        continue;
      } else if (!only_separators(std::max(s, covered), std::min(e, end))) {
        // A token of its own in the range, or a leaf cut by it.
        ok = false;
        break;
      }
    }
    if (ts_tree_cursor_goto_next_sibling(&cursor)) {
      descend = true;
      continue;
    }
    if (!ts_tree_cursor_goto_parent(&cursor)) break;
    descend = false;
  }
  ts_tree_cursor_delete(&cursor);
  if (!ok || names.empty() || !only_separators(covered, end)) return std::nullopt;
  return names;
}

MergedTextCheck check_merged_text(std::string_view language, std::string_view base, std::string_view ours,
                                  std::string_view theirs, std::string_view merged, const ThreeWayParse* parsed) {
  const TSLanguage* grammar = semantic_diff::grammar_for_language(language);
  if (grammar == nullptr) return {};
  auto parser = semantic_diff::make_parser(grammar);
  if (!parser) return {};
  const auto deadline = std::chrono::steady_clock::now() + kCheckBudget;
  // The merged text first: when it parses and declares nothing twice, the
  // inputs need no parse at all, which is the common case.
  auto result = parsed ? semantic_diff::parse_from_old(parser.get(), parsed->base_parse.get(), base, merged,
                                                       semantic_diff::patience_unchanged_lines(base, merged), deadline)
                       : semantic_diff::parse_with(parser.get(), merged, deadline);
  const auto merged_duplicates =
      result ? duplicated_declarations(result.get(), merged) : std::vector<std::string>{};
  if (result && merged_duplicates.empty()) return {};
  std::array<semantic_diff::TreePtr, 3> own;
  std::array<const TSTree*, 3> inputs{};
  const std::array<std::string_view, 3> texts = {base, ours, theirs};
  if (parsed) {
    inputs = {parsed->base_parse.get(), parsed->ours_parse.get(), parsed->theirs_parse.get()};
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      // An empty base (a file added on both sides) has nothing to parse.
      if (texts[i].empty()) continue;
      own[i] = semantic_diff::parse_with(parser.get(), texts[i], deadline);
      if (!own[i]) return {};
      inputs[i] = own[i].get();
    }
  }
  if (!result) return {false, "the merged text does not parse though every side did"};
  std::unordered_set<std::string> allowed;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!inputs[i]) continue;
    for (auto& d : duplicated_declarations(inputs[i], texts[i])) allowed.insert(std::move(d));
  }
  for (const auto& d : merged_duplicates) {
    if (allowed.contains(d)) continue;
    const auto colon = d.rfind(':');
    return {false, fmt::format("the merged text defines `{}` twice", d.substr(colon + 1))};
  }
  return {};
}

namespace {

// Words (letters, digits, '_', and every byte of a multi-byte character)
// and single other non-space bytes.
template <class Visit>
void for_each_token(std::string_view text, Visit&& visit) {
  auto word = [](unsigned char c) { return c == '_' || c >= 0x80 || std::isalnum(c) != 0; };
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (space(c)) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (word(c)) {
      while (j < text.size() && word(static_cast<unsigned char>(text[j]))) ++j;
    }
    visit(text.substr(i, j - i));
    i = j;
  }
}

}  // namespace

bool is_layout_language(std::string_view language) {
  constexpr std::array<std::string_view, 5> kLayout = {"python", "yaml", "haskell", "markdown", "fsharp"};
  return std::find(kLayout.begin(), kLayout.end(), language) != kLayout.end();
}

bool keeps_both_sides_tokens(std::string_view base, std::string_view ours, std::string_view theirs,
                             std::string_view merged) {
  std::unordered_map<std::string_view, long> balance;
  for_each_token(merged, [&](std::string_view t) { ++balance[t]; });
  for_each_token(base, [&](std::string_view t) { ++balance[t]; });
  for_each_token(ours, [&](std::string_view t) { --balance[t]; });
  for_each_token(theirs, [&](std::string_view t) { --balance[t]; });
  return std::all_of(balance.begin(), balance.end(), [](const auto& entry) { return entry.second == 0; });
}

}  // namespace quaverlin::semantic_merge
