#include "semantic_merge/merge_check.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/reparse.hpp"
#include "semantic_diff/text_diff.hpp"
#include "semantic_diff/text_positions.hpp"
#include "semantic_merge/side_hunks.hpp"
#include "semantic_diff/top_level_lines.hpp"

namespace quaverlin::semantic_merge {

namespace {

// Past its budget (by default that of the rest of the syntax work) the
// check cannot tell, and a merge it could not check is no clean merge.
const MergedTextCheck kOutOfTime{false, "the merged text could not be checked in time"};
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

// What a declaration is named by, as views into the text: its node kind,
// its name, and its parameters. Declarations are told apart by the name
// alone: a function and a class of one name, or one function with its
// parameters named otherwise, clash in most languages, and where overloads
// are allowed an overload added on both sides is left to a person.
struct DeclaredName {
  std::string_view kind;
  std::string_view name;
  std::string_view parameters;
};

int compare(const DeclaredName& a, const DeclaredName& b) { return a.name.compare(b.name); }

std::string to_string(const DeclaredName& d) { return fmt::format("{}:{}{}", d.kind, d.name, without_space(d.parameters)); }

std::optional<DeclaredName> declared_name(TSNode node, std::string_view text, const Fields& fields) {
  const std::string_view kind = ts_node_type(node);
  if (is_use(kind)) return std::nullopt;
  const bool import_like = contains(kind, "import") || contains(kind, "include");
  const std::array<TSFieldId, 4> by_name = {fields.name, fields.key, fields.path, fields.attrpath};
  const std::array<TSFieldId, 4> by_path = {fields.path, fields.name, fields.key, fields.attrpath};
  std::optional<std::string_view> name;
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
      name = node_text(c, text);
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
        name = node_text(inner.name, text);
      } else if (ts_node_named_child_count(d) == 0) {
        name = node_text(d, text);
      }
      d = inner.declarator;
    }
  }
  if (!name && std::find(kKeyedByFirstChild.begin(), kKeyedByFirstChild.end(), kind) != kKeyedByFirstChild.end() &&
      ts_node_named_child_count(node) > 0) {
    name = node_text(ts_node_named_child(node, 0), text);
  }
  if (!name) return std::nullopt;
  // Overloads differ in their parameters.
  return DeclaredName{kind, *name, ts_node_is_null(parameters) ? std::string_view() : node_text(parameters, text)};
}

// Statements whose own declarations (a loop's variable, a condition's or a
// handler's) go out of scope with them: they declare nothing around them.
bool scopes_its_parts(std::string_view kind) {
  constexpr std::array<std::string_view, 8> kScoping = {"for_statement",   "for_range_loop",        "for_in_statement",
                                                        "while_statement", "enhanced_for_statement", "if_statement",
                                                        "switch_statement", "catch_clause"};
  return std::find(kScoping.begin(), kScoping.end(), kind) != kScoping.end();
}

// A name declared twice or more under one parent: "scope/name", the name
// as the text spells it, and how many times it stands there.
struct Duplicate {
  std::string key;
  std::string name;
  std::size_t count = 0;
};

// With `top_names`, also the names declared among the root's children (and
// those their nameless children give up to them).
std::vector<Duplicate> find_duplicates(const TSTree* tree, std::string_view text,
                                       std::vector<DeclaredName>* top_names = nullptr) {
  std::vector<Duplicate> out;
  // Scopes are kept once, as their parent and name, and referred to by
  // index: most nodes open none, and only a duplicate's scope is spelled.
  struct Scope {
    std::size_t parent;
    DeclaredName name;
  };
  std::vector<Scope> scopes{{0, {}}};
  const auto spelled = [&](std::size_t scope) {
    std::vector<std::size_t> chain;
    for (; scope != 0; scope = scopes[scope].parent) chain.push_back(scope);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "/" + to_string(scopes[*it].name);
    return path;
  };
  // One level per node whose children are being read: the names declared
  // among them. A declaration statement that names nothing itself (`type
  // T ...` around its spec, `const a = 1` around its declarator) declares
  // its first named parts in the scope around it too.
  struct Level {
    std::size_t scope = 0;
    std::size_t depth = 0;
    bool parent_takes = false;
    std::uint32_t named = 0;
    std::vector<DeclaredName> seen;
  };
  std::vector<Level> levels(1);
  std::size_t top = 0;
  const auto before = [](const DeclaredName& a, const DeclaredName& b) { return compare(a, b) < 0; };
  const auto finish = [&](Level& level) {
    auto& seen = level.seen;
    if (top_names && &level == &levels.front()) *top_names = seen;
    if (seen.size() >= 2) {
      std::sort(seen.begin(), seen.end(), before);
      for (std::size_t i = 0; i < seen.size();) {
        std::size_t next = i + 1;
        while (next < seen.size() && compare(seen[next], seen[i]) == 0) ++next;
        if (next - i >= 2) {
          out.push_back({spelled(level.scope) + "/" + std::string(seen[i].name), std::string(seen[i].name), next - i});
        }
        i = next;
      }
    }
    seen.clear();
  };
  const Fields fields(ts_tree_language(tree));
  // One cursor walks the whole tree: a cursor of its own for each node
  // costs more than the walk.
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  bool more = ts_tree_cursor_goto_first_child(&cursor);
  while (more) {
    Level& level = levels[top];
    const TSNode child = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_named(child)) {
      auto name = declared_name(child, text, fields);
      if (name) {
        level.seen.push_back(*name);
        if (level.parent_takes && level.named < 64) levels[top - 1].seen.push_back(*name);
      }
      ++level.named;
      if (level.depth + 1 < kMaxDepth && ts_tree_cursor_goto_first_child(&cursor)) {
        std::size_t scope = level.scope;
        if (name) {
          scopes.push_back({level.scope, *name});
          scope = scopes.size() - 1;
        }
        if (++top == levels.size()) levels.emplace_back();
        Level& inner = levels[top];
        inner.scope = scope;
        inner.depth = levels[top - 1].depth + 1;
        inner.parent_takes = !name && !scopes_its_parts(ts_node_type(child));
        inner.named = 0;
        continue;
      }
    }
    while (!(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
      finish(levels[top]);
      if (top == 0 || !ts_tree_cursor_goto_parent(&cursor)) break;
      --top;
    }
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Whether `name` stands at least twice in `text`: else the text cannot
// declare it twice, and needs no parse to tell.
bool twice_in(std::string_view text, std::string_view name) {
  const auto first = text.find(name);
  return first != std::string_view::npos && text.find(name, first + 1) != std::string_view::npos;
}

// Byte offsets of each line's start, and the text's end last.
std::vector<std::uint32_t> line_offsets(std::string_view text) {
  auto out = semantic_diff::line_start_offsets(text);
  if (!text.empty() && text.back() != '\n') out.push_back(static_cast<std::uint32_t>(text.size()));
  return out;
}

// A stretch of whole top-level items of the merged text holding one or
// more hunks, and the base's stretch it replaces (lines, half-open).
struct Window {
  std::size_t merged_start, merged_end, base_start, base_end;
};

// The stretches around the hunks of `merged` against `base`: from the last
// line at or before each hunk where a top-level item can begin to the first
// at or after its end, joined where they meet.
// Nothing when a stretch's edge is no such line in the base too.
std::optional<std::vector<Window>> windows_around_hunks(const std::vector<LineHunk>& hunks,
                                                        const std::vector<bool>& merged_lines,
                                                        const std::vector<bool>& base_lines) {
  const auto before = [&](std::size_t line) {
    while (line > 0 && !merged_lines[line]) --line;
    return line;
  };
  const auto after = [&](std::size_t line) {
    while (line + 1 < merged_lines.size() && !merged_lines[line]) ++line;
    return std::min(line, merged_lines.size() - 1);
  };
  std::vector<Window> out;
  long delta = 0;  // merged lines less base lines before the hunk at hand
  for (const auto& h : hunks) {
    const std::size_t start = before(h.side_start);
    // Where whole items were taken out, the item after them goes in.
    const std::size_t end = after(h.side_end + (h.side_start == h.side_end ? 1 : 0));
    const long shift = static_cast<long>(h.side_end - h.side_start) - static_cast<long>(h.base_end - h.base_start);
    if (!out.empty() && start <= out.back().merged_end) {
      out.back().merged_end = std::max(out.back().merged_end, end);
    } else {
      out.push_back({start, end, static_cast<std::size_t>(static_cast<long>(start) - delta), 0});
    }
    delta += shift;
    out.back().base_end = static_cast<std::size_t>(static_cast<long>(out.back().merged_end) - delta);
  }
  for (const auto& w : out) {
    if (w.base_end >= base_lines.size() || !base_lines[w.base_start] || !base_lines[w.base_end]) return std::nullopt;
  }
  return out;
}

// Whether the merged text is sound by what the stretches around its hunks
// say, each parsed as a text of its own. What lies outside them is the
// base's own text, whole items the stretches cannot reach into: so a
// stretch that does not parse where the base's does not either means an
// input that does not parse, which leaves nothing to hold the merge to;
// one that parses, declaring within itself nothing twice that the base's
// stretch did not, and at the top level nothing the base's stretches did
// not (but for names that appear nowhere outside the stretches), leaves the
// merged text parsing and declaring nothing new twice. False when that
// cannot be told, which leaves it to a parse of the whole text.
bool sound_around_hunks(std::string_view language, TSParser* parser, std::string_view base, std::string_view merged,
                        const std::vector<LineHunk>& hunks, semantic_diff::Deadline deadline) {
  if (base.empty() || merged.empty() || hunks.empty()) return false;
  const auto merged_lines = semantic_diff::top_level_lines(language, merged);
  const auto base_lines = semantic_diff::top_level_lines(language, base);
  if (!merged_lines || !base_lines) return false;
  const auto windows = windows_around_hunks(hunks, *merged_lines, *base_lines);
  if (!windows) return false;
  const auto merged_at = line_offsets(merged);
  const auto base_at = line_offsets(base);
  if (merged_at.size() != merged_lines->size() || base_at.size() != base_lines->size()) return false;
  const auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t covered = 0;
  for (const auto& w : *windows) {
    spans.emplace_back(merged_at[w.merged_start], merged_at[w.merged_end]);
    covered += spans.back().second - spans.back().first;
  }
  // Where the stretches hold most of the text, a parse of the whole costs
  // no more.
  if (covered * 4 > merged.size() * 3) return false;
  const auto base_span = [&](const Window& w) {
    return base.substr(base_at[w.base_start], base_at[w.base_end] - base_at[w.base_start]);
  };
  std::vector<DeclaredName> merged_names;
  for (std::size_t i = 0; i < windows->size(); ++i) {
    const auto& w = (*windows)[i];
    const auto span = merged.substr(spans[i].first, spans[i].second - spans[i].first);
    auto tree = semantic_diff::parse_with(parser, span, deadline);
    if (!tree) {
      if (!in_time()) return false;
      return !semantic_diff::parse_with(parser, base_span(w), deadline) && in_time();
    }
    std::vector<DeclaredName> names;
    const auto duplicates = find_duplicates(tree.get(), span, &names);
    if (!duplicates.empty()) {
      auto base_tree = semantic_diff::parse_with(parser, base_span(w), deadline);
      if (!base_tree) return false;
      const auto in_base = find_duplicates(base_tree.get(), base_span(w));
      for (const auto& d : duplicates) {
        if (std::none_of(in_base.begin(), in_base.end(),
                         [&](const Duplicate& b) { return b.key == d.key && b.count >= d.count; })) {
          return false;
        }
      }
    }
    merged_names.insert(merged_names.end(), names.begin(), names.end());
  }
  const auto before = [](const DeclaredName& a, const DeclaredName& b) { return compare(a, b) < 0; };
  std::sort(merged_names.begin(), merged_names.end(), before);
  const auto outside = [&](std::size_t at) {
    return std::none_of(spans.begin(), spans.end(), [at](const auto& s) { return at >= s.first && at < s.second; });
  };
  const auto only_here = [&](std::string_view name) {
    for (auto at = merged.find(name); at != std::string_view::npos; at = merged.find(name, at + 1)) {
      if (outside(at)) return false;
    }
    return true;
  };
  // The base's top-level names, read only when a name of the stretches may
  // stand elsewhere too.
  std::optional<std::vector<DeclaredName>> base_names;
  for (auto it = merged_names.begin(); it != merged_names.end();) {
    const auto same = std::equal_range(it, merged_names.end(), *it, before);
    const auto here = same.second - same.first;
    if (here > 1 || !only_here(it->name)) {
      if (!base_names) {
        base_names.emplace();
        for (const auto& w : *windows) {
          auto base_tree = semantic_diff::parse_with(parser, base_span(w), deadline);
          if (!base_tree) return false;
          std::vector<DeclaredName> names;
          find_duplicates(base_tree.get(), base_span(w), &names);
          base_names->insert(base_names->end(), names.begin(), names.end());
        }
        std::sort(base_names->begin(), base_names->end(), before);
      }
      // Declared more often here than in the base's stretches: twice here,
      // or once here and perhaps once outside.
      const auto in_base = std::equal_range(base_names->begin(), base_names->end(), *it, before);
      if (here > in_base.second - in_base.first) return false;
    }
    it = same.second;
  }
  return in_time();
}

}  // namespace

std::vector<std::string> duplicated_declarations(const TSTree* tree, std::string_view text) {
  std::vector<std::string> out;
  for (auto& d : find_duplicates(tree, text)) out.push_back(std::move(d.key));
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Lists whose entries run one after another: the statements of a body.
// One that is the body of a named class, namespace or package (Python's
// class block, PHP's braced namespace, Perl's package block) holds members.
constexpr std::array<std::string_view, 12> kStatementLists = {
    "block",          "compound_statement", "statement_block", "constructor_body",
    "function_body",  "block_statement",    "statements",      "statement_list",
    "indented_block", "case_statement",     "switch_section",  "switch_block_statement_group"};
constexpr std::array<std::string_view, 5> kMemberScopes = {"class", "namespace", "package", "module", "role"};

// Whether the entry at the end of `path` stands where its order or value
// carries meaning: among the statements of an executable body (a
// function's, a lambda's, an initialiser's), where a declaration with an
// initialiser runs in order, or among an enum's variants, whose values
// follow their order. Conditional compilation around it changes neither.
bool stands_in_order(const std::vector<TSNode>& path, std::string_view text, const Fields& fields) {
  std::size_t at = path.size() - 1;
  while (at > 1 && std::string_view(ts_node_type(path[at - 1])).starts_with("preproc_")) --at;
  if (at < 2) return false;  // an entry at the top level
  const std::string_view list = ts_node_type(path[at - 1]);
  if (contains(list, "enum")) return true;
  if (std::find(kStatementLists.begin(), kStatementLists.end(), list) == kStatementLists.end()) return false;
  const TSNode owner = path[at - 2];
  const std::string_view owner_kind = ts_node_type(owner);
  const auto names_owner = [&](std::string_view word) { return contains(owner_kind, word); };
  const bool member_scope = std::any_of(kMemberScopes.begin(), kMemberScopes.end(), names_owner) &&
                            declared_name(owner, text, fields).has_value();
  return !member_scope;
}

// The whole named entries that make up [start, end), each with where it
// stands: its kind and name under the kinds and names of the entries
// around it, outermost first ("/table:package/pair:version"). Nothing
// where the range holds anything but them and separators between them,
// or where they stand in order (see stands_in_order).
struct EntryInRange {
  std::string_view name;
  std::string place;
};

std::optional<std::vector<EntryInRange>> entries_in_range(const TSTree* tree, std::string_view text,
                                                          std::size_t start, std::size_t end) {
  const Fields fields(ts_tree_language(tree));
  std::vector<EntryInRange> entries;
  std::size_t covered = start;
  auto only_separators = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < text.size(); ++i) {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ';') return false;
    }
    return true;
  };
  // The nodes from the root down to the cursor's, and for each the place
  // it gives what stands inside it, spelled when first asked for.
  std::vector<TSNode> path{ts_tree_root_node(tree)};
  std::vector<std::optional<std::string>> places{std::string()};
  const auto place_inside = [&](std::size_t level) -> const std::string& {
    std::size_t known = level;
    while (!places[known]) --known;
    for (std::size_t i = known + 1; i <= level; ++i) {
      std::string place = *places[i - 1];
      if (auto name = declared_name(path[i], text, fields)) place += fmt::format("/{}:{}", name->kind, name->name);
      places[i] = std::move(place);
    }
    return *places[level];
  };
  TSTreeCursor cursor = ts_tree_cursor_new(path.back());
  bool ok = true;
  bool descend = true;
  while (ok) {
    const TSNode node = path.back();
    const std::size_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
    const bool outside = e <= start || s >= end;
    if (descend && !outside) {
      if (s >= start && e <= end && ts_node_is_named(node)) {
        auto name = declared_name(node, text, fields);
        if (!name || !only_separators(covered, s) || stands_in_order(path, text, fields)) {
          ok = false;
          break;
        }
        const std::string& around = place_inside(path.size() < 2 ? 0 : path.size() - 2);
        entries.push_back({name->name, fmt::format("{}/{}:{}", around, name->kind, name->name)});
        covered = e;
      } else if (!(s >= start && e <= end) && ts_tree_cursor_goto_first_child(&cursor)) {
        path.push_back(ts_tree_cursor_current_node(&cursor));
        places.emplace_back();
        continue;
      } else if (!only_separators(std::max(s, covered), std::min(e, end))) {
        // A token of its own in the range, or a leaf cut by it.
        ok = false;
        break;
      }
    }
    if (ts_tree_cursor_goto_next_sibling(&cursor)) {
      path.back() = ts_tree_cursor_current_node(&cursor);
      places.back().reset();
      descend = true;
      continue;
    }
    if (!ts_tree_cursor_goto_parent(&cursor)) break;
    path.pop_back();
    places.pop_back();
    descend = false;
  }
  ts_tree_cursor_delete(&cursor);
  if (!ok || entries.empty() || !only_separators(covered, end)) return std::nullopt;
  return entries;
}

}  // namespace

std::optional<std::vector<std::string>> entry_names_in_range(const TSTree* tree, std::string_view text,
                                                             std::size_t start, std::size_t end) {
  auto entries = entries_in_range(tree, text, start, end);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.emplace_back(entry.name);
  return names;
}

std::optional<std::vector<std::string>> entry_places_in_range(const TSTree* tree, std::string_view text,
                                                              std::size_t start, std::size_t end) {
  auto entries = entries_in_range(tree, text, start, end);
  if (!entries) return std::nullopt;
  std::vector<std::string> places;
  for (auto& entry : *entries) places.push_back(std::move(entry.place));
  return places;
}

MergedTextCheck check_merged_text(std::string_view language, std::string_view base, std::string_view ours,
                                  std::string_view theirs, std::string_view merged, const ThreeWayParse* parsed,
                                  std::chrono::milliseconds budget) {
  const TSLanguage* grammar = semantic_diff::grammar_for_language(language);
  if (grammar == nullptr) return {};
  auto parser = semantic_diff::make_parser(grammar);
  if (!parser) return {};
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // The merged text first: when it parses and declares nothing twice, the
  // inputs need no parse at all, which is the common case.
  auto result = parsed ? semantic_diff::parse_from_old(parser.get(), parsed->base_parse.get(), base, merged,
                                                       semantic_diff::patience_unchanged_lines(base, merged), deadline)
                       : semantic_diff::parse_with(parser.get(), merged, deadline);
  const auto out_of_time = [&] { return std::chrono::steady_clock::now() >= deadline; };
  if (!result && out_of_time()) return kOutOfTime;
  const auto merged_duplicates = result ? find_duplicates(result.get(), merged) : std::vector<Duplicate>{};
  if (result && merged_duplicates.empty()) return {};
  std::array<semantic_diff::TreePtr, 3> own;
  std::array<const TSTree*, 3> inputs{};
  const std::array<std::string_view, 3> texts = {base, ours, theirs};
  // Only an input that holds one of the merged text's duplicated names
  // twice can have declared it twice already; only those are read. A merged
  // text that does not parse is held to every input parsing.
  std::array<bool, 3> needed{};
  for (std::size_t i = 0; i < 3; ++i) {
    // An empty base (a file added on both sides) has nothing to parse.
    needed[i] = !texts[i].empty() && (!result || std::any_of(merged_duplicates.begin(), merged_duplicates.end(),
                                                              [&](const Duplicate& d) { return twice_in(texts[i], d.name); }));
  }
  if (parsed) {
    inputs = {parsed->base_parse.get(), parsed->ours_parse.get(), parsed->theirs_parse.get()};
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!needed[i]) continue;
      // Each input differs from the merged text only where the other side
      // changed it: parsed from the merged text's parse, only that is
      // parsed again.
      own[i] = result ? semantic_diff::parse_from_old(parser.get(), result.get(), merged, texts[i],
                                                      semantic_diff::patience_unchanged_lines(merged, texts[i]),
                                                      deadline)
                      : semantic_diff::parse_with(parser.get(), texts[i], deadline);
      // An input with errors of its own leaves nothing to hold the merge to.
      if (!own[i]) return out_of_time() ? kOutOfTime : MergedTextCheck{};
      inputs[i] = own[i].get();
    }
  }
  if (!result) return {false, "the merged text does not parse though every side did"};
  // A name may stand as often as one input has it in that scope, no more.
  std::unordered_map<std::string, std::size_t> allowed;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!inputs[i] || !needed[i]) continue;
    for (auto& d : find_duplicates(inputs[i], texts[i])) {
      auto& most = allowed[std::move(d.key)];
      most = std::max(most, d.count);
    }
  }
  for (const auto& d : merged_duplicates) {
    if (auto it = allowed.find(d.key); it != allowed.end() && it->second >= d.count) continue;
    return {false, fmt::format("the merged text defines `{}` twice", d.name)};
  }
  return {};
}

MergedTextCheck check_line_merged_text(std::string_view language, std::string_view base, std::string_view ours,
                                       std::string_view theirs, std::string_view merged,
                                       std::optional<std::vector<LineHunk>> hunks, std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  const TSLanguage* grammar = semantic_diff::grammar_for_language(language);
  if (grammar == nullptr) return {};
  auto parser = semantic_diff::make_parser(grammar);
  if (!parser) return {};
  if (!hunks) hunks = line_hunks(base, merged);
  if (hunks && sound_around_hunks(language, parser.get(), base, merged, *hunks, start + budget)) return {};
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return check_merged_text(language, base, ours, theirs, merged, nullptr, std::max(budget - spent, std::chrono::milliseconds(0)));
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
  constexpr std::array<std::string_view, 6> kLayout = {"python", "yaml", "haskell", "markdown", "fsharp", "scala"};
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
