#include "semantic_diff/parse_in_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "semantic_diff/changed_regions.hpp"
#include "semantic_diff/class_bodies.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/task_thread.hpp"
#include "semantic_diff/text_positions.hpp"
#include "semantic_diff/top_level_lines.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Languages whose top-level constructs start at the margin and end before
// the next one does: a line at the margin that starts with a name or a mark
// below either opens a construct or leaves a chunk that does not parse.
// C++ is not among them: its code stands inside namespaces, whose bodies
// are not indented, so a cut there leaves chunks that do not parse.
constexpr std::string_view kCutLanguages[] = {"c",      "csharp", "dart",  "go",    "java",  "javascript", "kotlin",
                                              "python", "rust",   "scala", "swift", "tsx",   "typescript"};

// Words that at a line's start may carry on the expression or statement
// of the line before in one of these languages.
constexpr std::string_view kCarryOnWords[] = {"and",  "as",         "catch", "elif",       "else", "except",
                                              "extends", "finally", "implements", "in", "instanceof", "is",
                                              "or",   "satisfies", "then",  "where",      "with"};

// Below this many bytes of unchanged text a group is not worth a thread.
constexpr std::size_t kBytesPerGroup = 4 * 1024;
// The changed stretches of a side are parsed in pieces of about this many
// bytes at least, and in this many at most: the two sides' pieces and the
// groups then share the threads. A kept thread parses a few KB in about a
// millisecond, so a short pair's pieces are about as long as its groups:
// one long piece would be the last chunk done. A long pair whose changes
// run all through it (a line in forty edited) has most of its bytes in
// changed stretches: its pieces, as many as there are threads, come out
// about as long as its groups too, and a thread held up elsewhere holds
// up one short chunk.
constexpr std::size_t kBytesPerPiece = 5 * 1024;
constexpr std::size_t kMostPieces = 16;
constexpr unsigned kMostThreads = 16;
// Below this many bytes on both sides together the two sides' lines are
// scanned one after the other: a thread costs more than it saves.
constexpr std::size_t kScanApartFrom = 64 * 1024;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where '#' opens a comment (Python), a comment at the margin may still
// belong to the block above it, and the line after it may be indented.
bool opens_construct(std::string_view line, bool hash_comments) {
  if (line.empty()) return false;
  const char c = line.front();
  if (!is_ascii_letter(c) && c != '_' && c != '$' && c != '@' && !(c == '#' && !hash_comments)) return false;
  std::size_t word = 0;
  while (word < line.size() && (is_ascii_letter(line[word]) || line[word] == '_')) ++word;
  const std::string_view first = line.substr(0, word);
  return std::ranges::find(kCarryOnWords, first) == std::end(kCarryOnWords);
}

// A line ending in a backslash goes on on the next one (a macro, a
// continued string or statement).
bool goes_on(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return !line.empty() && line.back() == '\\';
}

struct Side {
  std::string_view text;
  std::vector<std::uint32_t> starts;  // per line
  // Per line, where the language has a scanner of its strings, comments,
  // brackets and conditions: the column at which an item can begin there.
  // A line at the margin inside a docstring, a block comment or an `#if`
  // is then no cut, where it would leave a chunk that does not parse and
  // cost a parse of every chunk to find out.
  std::optional<std::vector<std::uint32_t>> columns;
  // The classes whose bodies may be cut between members, and per line the
  // one holding it (or -1).
  std::vector<ClassBody> classes;
  std::vector<std::int32_t> class_at;

  Side(std::string_view t, std::string_view language)
      : text(t), starts(line_start_offsets(t)), columns(item_columns(language, t)) {}
  // Whether a top-level cut may stand before the line, as far as the
  // scanner tells.
  [[nodiscard]] bool may_cut_at(std::uint32_t row) const {
    return !columns || row >= columns->size() || (*columns)[row] == 0;
  }
  // Whether a top-level stretch may begin at the line.
  [[nodiscard]] bool top_cut(std::uint32_t row, bool hash_comments) const {
    return opens_construct(line(row), hash_comments) && may_cut_at(row) && (row == 0 || !goes_on(line(row - 1)));
  }
  void find_classes(bool hash_comments) {
    if (!columns) return;
    classes = cuttable_class_bodies(text, starts, *columns, [&](std::uint32_t row) { return top_cut(row, hash_comments); });
    class_at = class_of_lines(classes, count());
  }
  [[nodiscard]] const ClassBody* class_of(std::uint32_t row) const {
    return row < class_at.size() && class_at[row] >= 0 ? &classes[class_at[row]] : nullptr;
  }
  [[nodiscard]] std::uint32_t count() const { return static_cast<std::uint32_t>(starts.size()); }
  [[nodiscard]] std::uint32_t byte(std::uint32_t row) const {
    return row < count() ? starts[row] : static_cast<std::uint32_t>(text.size());
  }
  [[nodiscard]] std::string_view line(std::uint32_t row) const {
    const std::uint32_t begin = byte(row);
    const std::uint32_t end = row + 1 < count() ? starts[row + 1] - 1 : static_cast<std::uint32_t>(text.size());
    return text.substr(begin, end - begin);
  }
  [[nodiscard]] TSPoint point(std::uint32_t row) const {
    if (row < count()) return {row, 0};
    return {count() - 1, static_cast<std::uint32_t>(text.size()) - starts.back()};
  }
  [[nodiscard]] TSRange range(std::uint32_t first, std::uint32_t end) const {
    TSRange r{};
    r.start_point = point(first);
    r.end_point = point(end);
    r.start_byte = byte(first);
    r.end_byte = byte(end);
    return r;
  }
};

// Per old line, the new line the line diff keeps it as, or -1.
std::vector<std::int64_t> kept_partners(const std::vector<LinePair>& kept, std::uint32_t old_count) {
  std::vector<std::int64_t> out(old_count, -1);
  for (const auto& [a, b] : kept) {
    if (a < old_count) out[a] = b;
  }
  return out;
}

// The class of the new side that the old one's line is kept as, with its
// members at the same column; null when there is none.
const ClassBody* partner_class(const ClassBody& x, const Side& n, const std::vector<std::int64_t>& partners) {
  const std::int64_t line = partners[x.line];
  if (line < 0) return nullptr;
  const ClassBody* y = n.class_of(static_cast<std::uint32_t>(line));
  return y && y->line == line && y->indent == x.indent ? y : nullptr;
}

// The stretches between cuts, changed or not; nothing when a kept pair
// lies outside the texts. A cut stands where a top-level item begins on
// both sides, or where a member of a class begins on both sides, the class
// being kept as itself.
std::optional<std::vector<LineStretch>> cut_stretches(const Side& o, const Side& n, const std::vector<LinePair>& kept,
                                                      const std::vector<std::int64_t>& partners, bool hash_comments) {
  auto member_cut = [&](std::uint32_t a, std::uint32_t b) {
    const ClassBody* x = o.class_of(a);
    const ClassBody* y = n.class_of(b);
    return x && y && x->cuts_before(a) && y->cuts_before(b) && partner_class(*x, n, partners) == y;
  };
  auto cut = [&](std::uint32_t a, std::uint32_t b) {
    if (a == 0 && b == 0) return false;
    // The cheap tests first: most lines are no cut on either side.
    if (!(o.top_cut(a, hash_comments) && n.top_cut(b, hash_comments)) && !member_cut(a, b)) return false;
    return o.line(a) == n.line(b);
  };
  return stretches_between_cuts(
      with_last_empty_line(kept, o.count(), n.count(), o.text.ends_with('\n'), n.text.ends_with('\n')), o.count(),
      n.count(), cut);
}

// The classes cut between members: per old class, its new one, or null
// where its body stands in one stretch.
std::vector<const ClassBody*> classes_cut(const std::vector<LineStretch>& stretches, const Side& o, const Side& n,
                                          const std::vector<std::int64_t>& partners) {
  std::vector<const ClassBody*> out(o.classes.size(), nullptr);
  for (std::size_t i = 1; i < stretches.size(); ++i) {
    const std::uint32_t row = stretches[i].old_begin;
    const ClassBody* x = o.class_of(row);
    if (x && x->line != row) out[static_cast<std::size_t>(o.class_at[row])] = partner_class(*x, n, partners);
  }
  return out;
}

// The stretches again, with each class cut between members holding its
// head and its last member in changed stretches: the parse of the changed
// stretches then gives the class its whole extent, as the whole parse
// does, and its unchanged members are parsed apart.
// Changed stretches that meet where a top-level item begins on both sides
// stay apart, so that the pieces they are parsed in may part there (the
// classes' lines held with their neighbours would join one class's last
// member and the next one's head, one class after the other).
// Nothing when a stretch does not fit (an unchanged one running into a
// class from outside, or out of it).
std::optional<std::vector<LineStretch>> settle_classes(const std::vector<LineStretch>& found, const Side& o,
                                                       const Side& n, const std::vector<const ClassBody*>& cut,
                                                       bool hash_comments) {
  std::vector<LineStretch> out;
  auto push = [&](LineStretch s) {
    if (s.old_begin == s.old_end && s.new_begin == s.new_end) return;
    const bool apart = s.changed && o.top_cut(s.old_begin, hash_comments) && n.top_cut(s.new_begin, hash_comments);
    if (!out.empty() && out.back().changed == s.changed && !apart) {
      out.back().old_end = s.old_end;
      out.back().new_end = s.new_end;
      return;
    }
    out.push_back(s);
  };
  std::vector<std::uint32_t> points;
  for (const auto& s : found) {
    if (s.changed) {
      push(s);
      continue;
    }
    // Within an unchanged stretch both sides hold the same lines.
    points.clear();
    for (std::size_t c = 0; c < o.classes.size(); ++c) {
      const ClassBody& x = o.classes[c];
      if (!cut[c] || x.end_line <= s.old_begin || x.line >= s.old_end) continue;
      for (std::uint32_t p : {x.line, x.head_end, x.members.back(), x.end_line})
        if (p > s.old_begin && p < s.old_end) points.push_back(p);
    }
    std::ranges::sort(points);
    points.push_back(s.old_end);
    std::uint32_t begin = s.old_begin;
    for (std::uint32_t end : points) {
      if (end == begin) continue;
      const ClassBody* x = o.class_of(begin);
      const bool held = x && cut[static_cast<std::size_t>(o.class_at[begin])] &&
                        (end <= x->head_end || begin >= x->members.back());
      push({begin, end, s.new_begin + (begin - s.old_begin), s.new_begin + (end - s.old_begin), held});
      begin = end;
    }
  }
  // Each unchanged stretch now lies between two top-level cuts, outside
  // the classes cut, or between two members of one.
  auto fits = [&](const Side& side, std::uint32_t begin, std::uint32_t end, bool old_side) {
    const ClassBody* x = side.class_of(begin);
    auto is_cut = [&](const ClassBody* c) {
      if (!c) return false;
      if (old_side) return cut[static_cast<std::size_t>(c - o.classes.data())] != nullptr;
      return std::ranges::find(cut, c) != cut.end();
    };
    if (x && x->line != begin) {
      return is_cut(x) && (begin == x->head_end || x->cuts_before(begin)) && end <= x->members.back() &&
             (end == x->members.back() || x->cuts_before(end));
    }
    return !is_cut(x) && !is_cut(side.class_of(end - 1));
  };
  for (const auto& s : out) {
    if (s.changed) continue;
    if (!fits(o, s.old_begin, s.old_end, true) || !fits(n, s.new_begin, s.new_end, false)) return std::nullopt;
  }
  return out;
}

// Long unchanged stretches split at the cuts inside them, about `most`
// bytes apart, so that the groups of them come out about as long. Both
// sides hold the same text there, so a cut on one is a cut on the other.
std::vector<LineStretch> split_unchanged(const std::vector<LineStretch>& stretches, const Side& o, std::size_t most,
                                         bool hash_comments) {
  std::vector<LineStretch> out;
  for (const auto& s : stretches) {
    if (s.changed || o.byte(s.old_end) - o.byte(s.old_begin) <= most) {
      out.push_back(s);
      continue;
    }
    LineStretch open = s;
    for (std::uint32_t r = s.old_begin + 1; r < s.old_end; ++r) {
      if (o.byte(r) - o.byte(open.old_begin) < most || !opens_construct(o.line(r), hash_comments) ||
          !o.may_cut_at(r) || goes_on(o.line(r - 1)))
        continue;
      const std::uint32_t lines = r - open.old_begin;
      out.push_back({open.old_begin, r, open.new_begin, open.new_begin + lines, false});
      open.old_begin = r;
      open.new_begin += lines;
    }
    out.push_back(open);
  }
  return out;
}

// One parse of some stretches of one side, and what it gives.
struct Chunk {
  const Side* side = nullptr;
  std::vector<TSRange> ranges;
  // The rows whose scopes it reports: its stretches' and the row after
  // each (a node may end at the start of the next line).
  std::uint32_t first_row = 0, end_row = 0;
  bool keep_parse = false;
  bool scoped = true;  // whether its lines' scopes are wanted
  // Where given, a kept parse is walked for its tree right after it is
  // made, on the same thread.
  const NormalizedText* normal = nullptr;
  const TreeBuildLimits* walk_limits = nullptr;
  WalkedPiece walked;

  // The classes cut between members whose lines it holds, in order: the
  // changed stretches' hold each such class from its line to its end; a
  // group holds the `class` line and some unchanged members.
  struct Class {
    std::size_t index = 0;  // among the side's classes
    std::uint32_t start_byte = 0, end_byte = 0, header_end = 0;
    std::vector<OutsideChild> members;  // a group's, read from the class's body
    // Whether the class stands in several pieces: each of its body's
    // children then lies inside one of the piece's ranges.
    bool in_parts = false;
  };
  std::vector<Class> classes;

  TreePtr parse;
  std::vector<std::optional<std::string>> scopes;
  std::vector<OutsideChild> children;

  [[nodiscard]] const std::optional<std::string>* scope_at(std::uint32_t row) const {
    if (row < first_row || row >= end_row) return nullptr;
    const auto& s = scopes[row - first_row];
    return s ? &s : nullptr;
  }
};

// Whether every child of the root lies inside one of the ranges, but for
// the classes cut between members: each stands as one class from its line
// on, ending inside its lines, with a body, and no other child begins
// among its lines. Their nodes go to `found`.
bool children_inside(const TSTree* parse, const Chunk& chunk, std::vector<TSNode>& found) {
  const auto& ranges = chunk.ranges;
  const auto& classes = chunk.classes;
  found.assign(classes.size(), TSNode{});
  std::size_t k = 0, c = 0;
  bool inside = true;
  for_each_root_child(parse, [&](TSNode child) {
    const std::uint32_t start = ts_node_start_byte(child), end = ts_node_end_byte(child);
    while (c < classes.size() && classes[c].end_byte <= start) ++c;
    if (c < classes.size() && classes[c].start_byte <= start) {
      inside = inside && start == classes[c].start_byte && end <= classes[c].end_byte && !found[c].id &&
               std::string_view(ts_node_type(child)) == "class_definition";
      found[c] = child;
      return;
    }
    while (k < ranges.size() && ranges[k].end_byte < start) ++k;
    inside = inside && k < ranges.size() && ranges[k].start_byte <= start && end <= ranges[k].end_byte;
  });
  for (const TSNode& node : found) {
    const TSNode body = node.id ? ts_node_child_by_field_name(node, "body", 4) : TSNode{};
    inside = inside && body.id && std::string_view(ts_node_type(body)) == "block";
  }
  return inside;
}

// A group's members of each class it holds, from the class's body: each
// named and inside one of the ranges after the `class` line.
bool read_members(const TSTree* parse, Chunk& chunk, const std::vector<TSNode>& found) {
  for (std::size_t c = 0; c < chunk.classes.size(); ++c) {
    auto& cls = chunk.classes[c];
    cls.members = children_of(parse, ts_node_child_by_field_name(found[c], "body", 4), chunk.side->text);
    for (const auto& m : cls.members) {
      const bool in_range = std::ranges::any_of(chunk.ranges, [&](const TSRange& r) {
        return r.start_byte <= m.range.first && m.range.second <= r.end_byte;
      });
      if (!m.named || m.range.first < cls.header_end || !in_range) return false;
    }
  }
  return true;
}

// Whether each child of the body of each class in parts is named and lies
// inside one of the piece's ranges after the `class` line: no node runs
// across a cut, and the body owns no separator (a `;` between statements of
// a member line) that the join, keeping one piece's body, would drop.
bool parts_inside(const Chunk& chunk, const std::vector<TSNode>& found) {
  for (std::size_t c = 0; c < chunk.classes.size(); ++c) {
    const auto& cls = chunk.classes[c];
    if (!cls.in_parts) continue;
    bool inside = true;
    for_each_child(ts_node_child_by_field_name(found[c], "body", 4), [&](TSNode child) {
      const std::uint32_t start = ts_node_start_byte(child), end = ts_node_end_byte(child);
      inside = inside && ts_node_is_named(child) && start >= cls.header_end && std::ranges::any_of(chunk.ranges, [&](const TSRange& r) {
                 return r.start_byte <= start && end <= r.end_byte;
               });
    });
    if (!inside) return false;
  }
  return true;
}

void parse_chunk(const TSLanguage* grammar, Chunk& chunk, Deadline deadline, std::atomic<bool>& failed) {
  try {
    auto parser = make_parser(grammar);
    TreePtr parse = parser ? parse_ranges(parser.get(), chunk.side->text, chunk.ranges, deadline, &failed) : nullptr;
    std::vector<TSNode> classes;
    if (!parse || !children_inside(parse.get(), chunk, classes) || root_names_scope(parse.get()) ||
        (!chunk.keep_parse && !read_members(parse.get(), chunk, classes)) ||
        (chunk.keep_parse && !parts_inside(chunk, classes))) {
      failed = true;
      return;
    }
    if (chunk.scoped) {
      // Given up past the deadline or once another piece failed.
      auto scopes = line_scopes_until(parse.get(), chunk.side->text, chunk.first_row, chunk.end_row, deadline, &failed);
      if (!scopes) {
        failed = true;
        return;
      }
      chunk.scopes = std::move(*scopes);
    }
    if (chunk.keep_parse) {
      if (chunk.walk_limits) chunk.walked = walk_piece(parse.get(), chunk.side->text, *chunk.normal, *chunk.walk_limits);
      chunk.parse = std::move(parse);
    } else {
      chunk.children = root_children_of(parse.get(), chunk.side->text);
      // A class cut between members is no child of its own here: its
      // members are.
      std::erase_if(chunk.children, [&](const OutsideChild& child) {
        return std::ranges::any_of(chunk.classes, [&](const Chunk::Class& c) { return c.start_byte == child.range.first; });
      });
      parse.reset();  // released here, on this thread
    }
  } catch (...) {
    failed = true;
  }
}

// Runs every chunk on `threads` threads, this one among them, kept ones where
// they are free (or on fewer, where no more can be had), each taking the next
// chunk not yet taken.
void parse_all(const TSLanguage* grammar, std::vector<Chunk>& chunks, unsigned threads, Deadline deadline,
               std::atomic<bool>& failed) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < chunks.size() && !failed; i = next++) {
      // A piece of a side that holds none of its changed lines.
      if (!chunks[i].ranges.empty()) parse_chunk(grammar, chunks[i], deadline, failed);
    }
  };
  run_on_threads(std::min<std::size_t>(threads, chunks.size()), work);
}

}  // namespace

bool parses_in_chunks(std::string_view language) {
  return std::ranges::find(kCutLanguages, language) != std::end(kCutLanguages);
}

std::optional<ChunkParses> parse_in_chunks(std::string_view language, std::string_view old_text,
                                           std::string_view new_text, const std::vector<LinePair>& kept_lines,
                                           Deadline deadline, bool scoped) {
  return parse_in_chunks(language, old_text, new_text, [&]() -> const std::vector<LinePair>& { return kept_lines; },
                         deadline, scoped);
}

std::optional<ChunkParses> parse_in_chunks(std::string_view language, std::string_view old_text,
                                           std::string_view new_text, const KeptLinesSource& kept_source,
                                           Deadline deadline, bool scoped, const TreeBuildLimits* walk_limits) {
  const TSLanguage* grammar = parses_in_chunks(language) ? grammar_for_language(language) : nullptr;
  if (!grammar) return std::nullopt;
  const bool hash_comments = language == "python";
  // Each side's lines are scanned on a thread of its own, while the line
  // diff may still run: none of it needs the kept lines.
  std::optional<Side> old_side, new_side;
  auto scan = [&](std::optional<Side>& side, std::string_view text) {
    side.emplace(text, language);
    // Python's class bodies are indented blocks whose members the scanner
    // sees; the other languages' stand inside brackets.
    if (language == "python") side->find_classes(hash_comments);
  };
  if (old_text.size() + new_text.size() >= kScanApartFrom) {
    run_side_by_side([&] { scan(old_side, old_text); }, [&] { scan(new_side, new_text); });
  } else {
    scan(old_side, old_text);
    scan(new_side, new_text);
  }
  const Side& o = *old_side;
  const Side& n = *new_side;
  // A scanner that knows the language but cannot read a side (a string or
  // a bracket left open) leaves no cut to trust there.
  if (scans_top_level_lines(language) && (!o.columns || !n.columns)) return std::nullopt;
  const std::vector<LinePair>& kept_lines = kept_source();
  const std::vector<std::int64_t> partners = kept_partners(kept_lines, o.count());
  auto cut_found = cut_stretches(o, n, kept_lines, partners, hash_comments);
  if (!cut_found) return std::nullopt;
  const std::vector<const ClassBody*> cut = classes_cut(*cut_found, o, n, partners);
  auto found = settle_classes(*cut_found, o, n, cut, hash_comments);
  if (!found) return std::nullopt;
  std::size_t unchanged_bytes = 0;
  bool any_changed = false;
  for (const auto& s : *found) {
    if (s.changed) {
      any_changed = true;
      continue;
    }
    // Kept lines are equal lines; the bytes are checked all the same (a
    // last line without its line feed).
    const auto a = old_text.substr(o.byte(s.old_begin), o.byte(s.old_end) - o.byte(s.old_begin));
    const auto b = new_text.substr(n.byte(s.new_begin), n.byte(s.new_end) - n.byte(s.new_begin));
    if (a != b) return std::nullopt;
    unchanged_bytes += a.size();
  }
  if (!any_changed || unchanged_bytes == 0) return std::nullopt;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMostThreads);
  const std::size_t group_bytes = std::max(kBytesPerGroup, (unchanged_bytes + threads - 2) / (threads - 1));
  // Groups are made of grains a quarter of their length, so that each
  // comes out about as long as the next.
  const std::size_t grain = group_bytes / 4;
  const std::vector<LineStretch> stretches = split_unchanged(*found, o, grain, hash_comments);

  // The changed stretches go to pieces, each about as long, the pieces of
  // the two sides alike. A class cut between members stands in one piece,
  // from its line to its end. The trees join the pieces under one root
  // that needs a top-level child outside them, so one piece only where
  // every unchanged stretch holds members.
  auto inside_cut_class = [&](const Side& side, std::uint32_t row, bool old_side) {
    const ClassBody* x = side.class_of(row);
    if (!x || x->line >= row) return false;
    if (old_side) return cut[static_cast<std::size_t>(x - o.classes.data())] != nullptr;
    return std::ranges::find(cut, x) != cut.end();
  };
  std::size_t changed_bytes = 0;
  bool top_level_unchanged = false;
  auto stretch_bytes = [&](const LineStretch& s) {
    return std::max(o.byte(s.old_end) - o.byte(s.old_begin), n.byte(s.new_end) - n.byte(s.new_begin));
  };
  for (const auto& s : stretches) {
    if (s.changed) changed_bytes += stretch_bytes(s);
    else if (!inside_cut_class(o, s.old_begin, true)) top_level_unchanged = true;
  }
  const std::size_t pieces =
      top_level_unchanged ? std::clamp<std::size_t>(changed_bytes / kBytesPerPiece, 1, kMostPieces) : 1;
  // A class cut between members whose changed ones are long may stand in
  // several pieces, each holding a run of its members, its line and its
  // last member: each piece's class then spans the whole class, and the
  // trees join their bodies into one. Only where its line and its last
  // member are short beside its changed members, and its last changed
  // stretch ends at its end on both sides.
  std::vector<bool> in_parts(o.classes.size(), false);
  // The class cut between members whose lines a changed stretch holds: the
  // one it begins in, else the one whose line it runs into.
  auto class_held = [&](const LineStretch& s) -> const ClassBody* {
    if (!s.changed || s.old_begin == s.old_end) return nullptr;
    const ClassBody* x = o.class_of(s.old_begin);
    if (!x) x = o.class_of(s.old_end - 1);
    if (!x || (x->line < s.old_begin && !o.class_of(s.old_begin))) return nullptr;
    return cut[static_cast<std::size_t>(x - o.classes.data())] ? x : nullptr;
  };
  const std::vector<ClassParts> parts_found = [&] {
    std::vector<ClassParts> out(o.classes.size());
    if (pieces == 1) return out;
    std::vector<std::size_t> class_bytes(o.classes.size(), 0);
    std::vector<bool> fits(o.classes.size(), false);
    for (const auto& s : stretches) {
      const ClassBody* x = class_held(s);
      if (!x) continue;
      const auto c = static_cast<std::size_t>(x - o.classes.data());
      const ClassBody& y = *cut[c];
      class_bytes[c] += stretch_bytes(s);
      if (s.old_begin <= x->line && x->line < s.old_end) fits[c] = s.new_begin <= y.line && y.line < s.new_end;
      if (s.old_begin <= x->members.back() && x->members.back() < s.old_end)
        fits[c] = fits[c] && s.old_end == x->end_line && s.new_end == y.end_line && s.new_begin <= y.members.back();
    }
    for (std::size_t c = 0; c < o.classes.size(); ++c) {
      if (!cut[c] || !fits[c]) continue;
      const ClassBody &x = o.classes[c], &y = *cut[c];
      const std::size_t held = std::max(o.byte(x.line + 1) - o.byte(x.line), n.byte(y.line + 1) - n.byte(y.line)) +
                               std::max(o.byte(x.end_line) - o.byte(x.members.back()),
                                        n.byte(y.end_line) - n.byte(y.members.back()));
      in_parts[c] = held * 4 <= class_bytes[c];
      out[c] = {o.byte(x.line), o.byte(x.members.back())};
    }
    return out;
  }();
  // The class in parts whose members the stretch holds (not its line), or -1.
  auto part_class = [&](const LineStretch& s) -> std::int64_t {
    const ClassBody* x = o.class_of(s.old_begin);
    if (!s.changed || !x) return -1;
    const auto c = static_cast<std::size_t>(x - o.classes.data());
    return in_parts[c] && x->line < s.old_begin ? static_cast<std::int64_t>(c) : -1;
  };
  // Runs of changed stretches that one piece must hold (a class cut
  // between members, from its line to its end, unless it stands in parts)
  // go to pieces in order, the longest piece as short as it can be: the
  // least bound on a piece's bytes under which runs packed in order fill no
  // more than `pieces`.
  std::vector<std::size_t> piece_of(stretches.size(), 0);
  {
    std::vector<std::size_t> run_of(stretches.size(), 0);
    std::vector<std::size_t> run_bytes;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
      const auto& s = stretches[i];
      if (!s.changed) continue;
      if (run_bytes.empty() || part_class(s) >= 0 ||
          (!inside_cut_class(o, s.old_begin, true) && !inside_cut_class(n, s.new_begin, false)))
        run_bytes.push_back(0);
      run_of[i] = run_bytes.size() - 1;
      run_bytes.back() += stretch_bytes(s);
    }
    // Per run, its piece under a bound; the count of pieces is the last
    // one's plus one.
    auto pack = [&](std::size_t bound, std::vector<std::size_t>& piece_of_run) {
      piece_of_run.assign(run_bytes.size(), 0);
      std::size_t piece = 0, held = 0;
      for (std::size_t r = 0; r < run_bytes.size(); ++r) {
        if (held > 0 && held + run_bytes[r] > bound) {
          ++piece;
          held = 0;
        }
        piece_of_run[r] = piece;
        held += run_bytes[r];
      }
      return piece + 1;
    };
    std::size_t low = run_bytes.empty() ? 0 : *std::ranges::max_element(run_bytes), high = changed_bytes;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      std::vector<std::size_t> unused;
      if (pack(mid, unused) <= pieces) high = mid;
      else low = mid + 1;
    }
    std::vector<std::size_t> piece_of_run;
    pack(low, piece_of_run);
    for (std::size_t i = 0; i < stretches.size(); ++i)
      if (stretches[i].changed) piece_of[i] = piece_of_run[run_of[i]];
  }
  // Per class in parts, the pieces of its first and last stretches; one
  // that came out in one piece is not in parts after all. Per stretch of
  // such a class, whether the next one goes to another piece: the piece
  // then holds the class's last member too.
  constexpr std::size_t kNoPiece = static_cast<std::size_t>(-1);
  std::vector<std::size_t> first_piece(o.classes.size(), kNoPiece), last_piece(o.classes.size(), kNoPiece);
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const ClassBody* x = class_held(stretches[i]);
    if (!x) continue;
    const auto c = static_cast<std::size_t>(x - o.classes.data());
    if (!in_parts[c]) continue;
    if (first_piece[c] == kNoPiece) first_piece[c] = piece_of[i];
    last_piece[c] = piece_of[i];
  }
  for (std::size_t c = 0; c < o.classes.size(); ++c)
    if (in_parts[c] && first_piece[c] == last_piece[c]) in_parts[c] = false;
  std::vector<bool> part_ends(stretches.size(), false);
  {
    std::vector<std::size_t> later(o.classes.size(), kNoPiece);
    for (std::size_t i = stretches.size(); i-- > 0;) {
      const ClassBody* x = class_held(stretches[i]);
      if (!x) continue;
      const auto c = static_cast<std::size_t>(x - o.classes.data());
      if (!in_parts[c]) continue;
      part_ends[i] = later[c] != piece_of[i] && piece_of[i] != last_piece[c];
      later[c] = piece_of[i];
    }
  }
  // Chunks: the pieces of the old side, those of the new side, then the
  // groups of unchanged stretches, each about as long.
  std::vector<Chunk> chunks(2 * pieces);
  for (std::size_t p = 0; p < pieces; ++p) {
    chunks[p].side = &o;
    chunks[pieces + p].side = &n;
  }
  auto class_in_chunk = [](const Side& side, std::size_t index) {
    const ClassBody& x = side.classes[index];
    return Chunk::Class{index, side.byte(x.line), side.byte(x.end_line), side.byte(x.line + 1), {}};
  };
  // Per stretch, the class whose members it holds (an unchanged stretch
  // inside a class cut between members), or -1.
  std::vector<std::int32_t> member_of(stretches.size(), -1);
  // Per stretch, the chunk that parses it on each side.
  std::vector<std::size_t> owner(stretches.size()), new_owner(stretches.size());
  std::size_t in_group = 0;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const auto& s = stretches[i];
    // Stretches of one chunk that touch are one range: no cut between them.
    auto add = [](Chunk& p, const Side& side, std::uint32_t first, std::uint32_t end) {
      if (first == end) return;
      if (p.ranges.empty()) p.first_row = first;
      const TSRange r = side.range(first, end);
      if (!p.ranges.empty() && p.ranges.back().end_byte == r.start_byte) {
        p.ranges.back().end_byte = r.end_byte;
        p.ranges.back().end_point = r.end_point;
      } else {
        p.ranges.push_back(r);
      }
      p.end_row = std::min(end + 1, side.count());
    };
    if (s.changed) {
      owner[i] = piece_of[i];
      new_owner[i] = pieces + piece_of[i];
      // A part of a class in parts but its first begins with the class's
      // line; one but its last ends with the class's last member.
      const std::int64_t c = part_class(s);
      const ClassBody* x = c >= 0 ? &o.classes[static_cast<std::size_t>(c)] : nullptr;
      const ClassBody* y = x ? cut[static_cast<std::size_t>(c)] : nullptr;
      if (x && piece_of[i] != first_piece[static_cast<std::size_t>(c)] &&
          (chunks[owner[i]].classes.empty() || chunks[owner[i]].classes.back().index != static_cast<std::size_t>(c))) {
        add(chunks[owner[i]], o, x->line, x->line + 1);
        add(chunks[new_owner[i]], n, y->line, y->line + 1);
        chunks[owner[i]].classes.push_back(class_in_chunk(o, static_cast<std::size_t>(c)));
        chunks[new_owner[i]].classes.push_back(class_in_chunk(n, static_cast<std::size_t>(y - n.classes.data())));
        chunks[owner[i]].classes.back().in_parts = chunks[new_owner[i]].classes.back().in_parts = true;
      }
      add(chunks[owner[i]], o, s.old_begin, s.old_end);
      add(chunks[new_owner[i]], n, s.new_begin, s.new_end);
      if (part_ends[i]) {
        const ClassBody& whole = *class_held(s);
        const ClassBody& partner = *cut[static_cast<std::size_t>(&whole - o.classes.data())];
        add(chunks[owner[i]], o, whole.members.back(), whole.end_line);
        add(chunks[new_owner[i]], n, partner.members.back(), partner.end_line);
      }
      continue;
    }
    const std::size_t size = o.byte(s.old_end) - o.byte(s.old_begin);
    if (chunks.size() == 2 * pieces || (in_group > 0 && in_group + size > group_bytes + grain / 2)) {
      chunks.emplace_back().side = &o;
      in_group = 0;
    }
    owner[i] = new_owner[i] = chunks.size() - 1;
    // Members are parsed after their `class` line, once per group.
    const ClassBody* x = o.class_of(s.old_begin);
    if (x && x->line != s.old_begin) {
      member_of[i] = o.class_at[s.old_begin];
      auto& group = chunks.back();
      if (group.classes.empty() || group.classes.back().index != static_cast<std::size_t>(member_of[i])) {
        group.classes.push_back(class_in_chunk(o, static_cast<std::size_t>(member_of[i])));
        add(group, o, x->line, x->line + 1);
      }
    }
    add(chunks.back(), o, s.old_begin, s.old_end);
    in_group += size;
  }
  // Each class cut between members, in the piece that holds its line.
  auto piece_holding = [&](std::size_t first, std::uint32_t byte) {
    for (std::size_t p = first; p < first + pieces; ++p) {
      for (const TSRange& r : chunks[p].ranges)
        if (r.start_byte <= byte && byte < r.end_byte) return p;
    }
    return first;
  };
  for (std::size_t c = 0; c < cut.size(); ++c) {
    if (!cut[c]) continue;
    auto old_class = class_in_chunk(o, c);
    auto new_class = class_in_chunk(n, static_cast<std::size_t>(cut[c] - n.classes.data()));
    old_class.in_parts = new_class.in_parts = in_parts[c];
    chunks[piece_holding(0, old_class.start_byte)].classes.push_back(std::move(old_class));
    chunks[piece_holding(pieces, new_class.start_byte)].classes.push_back(std::move(new_class));
  }
  // A side whose changed stretches hold no line (lines only added, or
  // only taken away) parses nothing: an empty range. Its other pieces
  // without a line are not parsed.
  for (std::size_t first : {std::size_t{0}, pieces}) {
    const bool none = std::ranges::all_of(chunks.begin() + static_cast<std::ptrdiff_t>(first),
                                          chunks.begin() + static_cast<std::ptrdiff_t>(first + pieces),
                                          [](const Chunk& c) { return c.ranges.empty(); });
    if (none) chunks[first].ranges.push_back(TSRange{});
  }
  for (std::size_t p = 0; p < 2 * pieces; ++p) chunks[p].keep_parse = true;
  for (auto& chunk : chunks) chunk.scoped = scoped;
  std::shared_ptr<const NormalizedText> old_normal, new_normal;
  if (walk_limits) {
    old_normal = std::make_shared<const NormalizedText>(o.text);
    new_normal = std::make_shared<const NormalizedText>(n.text);
    for (std::size_t p = 0; p < 2 * pieces; ++p) {
      chunks[p].normal = p < pieces ? old_normal.get() : new_normal.get();
      chunks[p].walk_limits = walk_limits;
    }
  }
  std::atomic<bool> failed{false};
  parse_all(grammar, chunks, threads, deadline, failed);
  if (failed) return std::nullopt;
  // A line among a class's members lies inside the class in the whole
  // parse, which a group's parse of some of them need not reach to: where
  // no declaration inside holds it, its scope is the class's.
  for (std::size_t i = 0; scoped && i < stretches.size(); ++i) {
    if (member_of[i] < 0) continue;
    Chunk& group = chunks[owner[i]];
    const auto* name = group.scope_at(o.classes[static_cast<std::size_t>(member_of[i])].line);
    if (!name) return std::nullopt;
    for (std::uint32_t r = stretches[i].old_begin; r < stretches[i].old_end; ++r) {
      if (r >= group.first_row && r < group.end_row && !group.scopes[r - group.first_row])
        group.scopes[r - group.first_row] = *name;
    }
  }

  ChunkParses out;
  for (std::size_t c = 0; c < o.classes.size(); ++c) {
    if (!in_parts[c]) continue;
    const ClassBody& y = *cut[c];
    out.old_parts.push_back(parts_found[c]);
    out.new_parts.push_back({n.byte(y.line), n.byte(y.members.back())});
  }
  for (std::size_t p = 0; p < 2 * pieces; ++p) {
    if (!chunks[p].parse) continue;
    (p < pieces ? out.old_pieces : out.new_pieces).push_back(std::move(chunks[p].parse));
    if (walk_limits) (p < pieces ? out.old_walked : out.new_walked).push_back(std::move(chunks[p].walked));
  }
  out.old_normal = std::move(old_normal);
  out.new_normal = std::move(new_normal);
  if (scoped) {
    out.old_scopes.resize(o.count());
    out.new_scopes.resize(n.count());
  }
  // A line takes the scope its own stretch's parse gives it, else the one
  // a node of the stretch before gives it by ending at the line's start:
  // in a whole parse, the later node in pre-order is the one that counts.
  const Chunk* old_before = nullptr;
  std::uint32_t old_before_row = 0;
  const Chunk* new_before = nullptr;
  std::uint32_t new_before_row = 0;
  auto take = [](const Chunk& chunk, std::uint32_t row, const Chunk* before, std::uint32_t before_row,
                 bool first) -> const std::optional<std::string>* {
    const auto* own = chunk.scope_at(row);
    if (!own && first && before) own = before->scope_at(before_row);
    return own;
  };
  std::size_t next_child = 0;
  std::size_t child_group = 0;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const auto& s = stretches[i];
    const Chunk& old_chunk = chunks[owner[i]];
    const Chunk& new_chunk = chunks[new_owner[i]];
    for (std::uint32_t r = s.old_begin; scoped && r < s.old_end; ++r) {
      if (const auto* v = take(old_chunk, r, old_before, old_before_row, r == s.old_begin)) out.old_scopes[r] = *v;
    }
    for (std::uint32_t r = s.new_begin; scoped && r < s.new_end; ++r) {
      const std::uint32_t asked = s.changed ? r : s.old_begin + (r - s.new_begin);
      if (const auto* v = take(new_chunk, asked, new_before, new_before_row, r == s.new_begin)) out.new_scopes[r] = *v;
    }
    if (s.old_begin < s.old_end) {
      old_before = &old_chunk;
      old_before_row = s.old_end;
    }
    if (s.new_begin < s.new_end) {
      new_before = &new_chunk;
      new_before_row = s.changed ? s.new_end : s.old_end;
    }
    if (s.changed) continue;
    const std::uint32_t begin_byte = o.byte(s.old_begin), end_byte = o.byte(s.old_end);
    const std::int64_t byte_shift = static_cast<std::int64_t>(n.byte(s.new_begin)) - begin_byte;
    const std::int64_t row_shift = static_cast<std::int64_t>(s.new_begin) - s.old_begin;
    // On the new side, where the same text stands.
    auto moved = [&](const OutsideChild& child) {
      OutsideChild out_child = child;
      out_child.range = {static_cast<std::uint32_t>(child.range.first + byte_shift),
                         static_cast<std::uint32_t>(child.range.second + byte_shift)};
      out_child.first_row = static_cast<std::uint32_t>(child.first_row + row_shift);
      out_child.last_row = static_cast<std::uint32_t>(child.last_row + row_shift);
      return out_child;
    };
    if (member_of[i] >= 0) {
      // The stretch's members, in its class's body on either side.
      const auto index = static_cast<std::size_t>(member_of[i]);
      const ClassBody& y = *cut[index];
      if (out.old_members.empty() || out.old_members.back().class_start != o.byte(o.classes[index].line)) {
        out.old_members.push_back({o.byte(o.classes[index].line), {}});
        out.new_members.push_back({n.byte(y.line), {}});
      }
      for (const auto& cls : chunks[owner[i]].classes) {
        if (cls.index != index) continue;
        for (const auto& member : cls.members) {
          if (member.range.first < begin_byte || member.range.first >= end_byte) continue;
          out.old_members.back().children.push_back(member);
          out.new_members.back().children.push_back(moved(member));
        }
      }
      continue;
    }
    // The stretch's top-level nodes.
    if (owner[i] != child_group) {
      child_group = owner[i];
      next_child = 0;
    }
    const auto& children = chunks[owner[i]].children;
    for (; next_child < children.size() && children[next_child].range.first < end_byte; ++next_child) {
      out.old_outside.push_back(children[next_child]);
      out.new_outside.push_back(moved(children[next_child]));
    }
  }
  return out;
}

}  // namespace quaverlin::semantic_diff
