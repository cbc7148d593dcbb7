#include "semantic_diff/parse_in_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "semantic_diff/changed_regions.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/line_scopes.hpp"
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
constexpr std::size_t kBytesPerGroup = 6 * 1024;
constexpr unsigned kMostThreads = 16;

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
  // brackets and conditions: whether a top-level item can begin there. A
  // line at the margin inside a docstring, a block comment or an `#if` is
  // then no cut, where it would leave a chunk that does not parse and
  // cost a parse of every chunk to find out.
  std::optional<std::vector<bool>> top_level;

  Side(std::string_view t, std::string_view language)
      : text(t), starts(line_start_offsets(t)), top_level(top_level_lines(language, t)) {}
  // Whether a cut may stand before the line, as far as the scanner tells.
  [[nodiscard]] bool may_cut_at(std::uint32_t row) const {
    return !top_level || row >= top_level->size() || (*top_level)[row];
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

// The stretches between cuts, changed or not; nothing when a kept pair
// lies outside the texts.
std::optional<std::vector<LineStretch>> cut_stretches(const Side& o, const Side& n, const std::vector<LinePair>& kept,
                                                      bool hash_comments) {
  auto cut = [&](std::uint32_t a, std::uint32_t b) {
    if (a == 0 && b == 0) return false;
    const std::string_view line = o.line(a);
    return line == n.line(b) && opens_construct(line, hash_comments) && o.may_cut_at(a) && n.may_cut_at(b) && (a == 0 || !goes_on(o.line(a - 1))) && (b == 0 || !goes_on(n.line(b - 1)));
  };
  return stretches_between_cuts(
      with_last_empty_line(kept, o.count(), n.count(), o.text.ends_with('\n'), n.text.ends_with('\n')), o.count(),
      n.count(), cut);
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

  TreePtr parse;
  std::vector<std::optional<std::string>> scopes;
  std::vector<OutsideChild> children;

  [[nodiscard]] const std::optional<std::string>* scope_at(std::uint32_t row) const {
    if (row < first_row || row >= end_row) return nullptr;
    const auto& s = scopes[row - first_row];
    return s ? &s : nullptr;
  }
};

// Whether every child of the root lies inside one of the ranges.
bool children_inside(const TSTree* parse, const std::vector<TSRange>& ranges) {
  std::size_t k = 0;
  bool inside = true;
  for_each_root_child(parse, [&](TSNode child) {
    const std::uint32_t start = ts_node_start_byte(child), end = ts_node_end_byte(child);
    while (k < ranges.size() && ranges[k].end_byte < start) ++k;
    inside = inside && k < ranges.size() && ranges[k].start_byte <= start && end <= ranges[k].end_byte;
  });
  return inside;
}

void parse_chunk(const TSLanguage* grammar, Chunk& chunk, Deadline deadline, std::atomic<bool>& failed) {
  try {
    auto parser = make_parser(grammar);
    TreePtr parse = parser ? parse_ranges(parser.get(), chunk.side->text, chunk.ranges, deadline, &failed) : nullptr;
    if (!parse || !children_inside(parse.get(), chunk.ranges) || root_names_scope(parse.get())) {
      failed = true;
      return;
    }
    if (chunk.scoped) {
      LineScopes scopes(parse.get(), chunk.side->text, chunk.first_row, chunk.end_row);
      for_each_node_preorder(parse.get(), [&](TSNode node) { scopes.visit(node); });
      chunk.scopes = scopes.take();
    }
    if (chunk.keep_parse) {
      chunk.parse = std::move(parse);
    } else {
      chunk.children = root_children_of(parse.get(), chunk.side->text);
      parse.reset();  // released here, on this thread
    }
  } catch (...) {
    failed = true;
  }
}

// Runs every chunk on `threads` threads, this one among them (or on fewer,
// where no more can be had), each taking the next chunk not yet taken.
void parse_all(const TSLanguage* grammar, std::vector<Chunk>& chunks, unsigned threads, Deadline deadline,
               std::atomic<bool>& failed) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < chunks.size() && !failed; i = next++) parse_chunk(grammar, chunks[i], deadline, failed);
  };
  std::vector<std::thread> others;
  const std::size_t count = std::min<std::size_t>(threads, chunks.size());
  others.reserve(count);
  for (std::size_t t = 1; t < count; ++t) {
    try {
      others.emplace_back(work);
    } catch (...) {
      break;  // no more threads to be had (or no room for one): fewer do it
    }
  }
  work();
  for (auto& t : others) t.join();
}

}  // namespace

bool parses_in_chunks(std::string_view language) {
  return std::ranges::find(kCutLanguages, language) != std::end(kCutLanguages);
}

std::optional<ChunkParses> parse_in_chunks(std::string_view language, std::string_view old_text,
                                           std::string_view new_text, const std::vector<LinePair>& kept_lines,
                                           Deadline deadline, bool scoped) {
  const TSLanguage* grammar = parses_in_chunks(language) ? grammar_for_language(language) : nullptr;
  if (!grammar) return std::nullopt;
  const bool hash_comments = language == "python";
  const Side o(old_text, language), n(new_text, language);
  // A scanner that knows the language but cannot read a side (a string or
  // a bracket left open) leaves no cut to trust there.
  if (scans_top_level_lines(language) && (!o.top_level || !n.top_level)) return std::nullopt;
  auto found = cut_stretches(o, n, kept_lines, hash_comments);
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

  // Chunks: 0 and 1 the changed stretches of each side, then the groups of
  // unchanged ones, each about as long.
  std::vector<Chunk> chunks(2);
  chunks[0].side = &o;
  chunks[1].side = &n;
  std::vector<std::size_t> owner(stretches.size());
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
      owner[i] = 0;
      add(chunks[0], o, s.old_begin, s.old_end);
      add(chunks[1], n, s.new_begin, s.new_end);
      continue;
    }
    const std::size_t size = o.byte(s.old_end) - o.byte(s.old_begin);
    if (chunks.size() == 2 || (in_group > 0 && in_group + size > group_bytes + grain / 2)) {
      chunks.emplace_back().side = &o;
      in_group = 0;
    }
    owner[i] = chunks.size() - 1;
    add(chunks.back(), o, s.old_begin, s.old_end);
    in_group += size;
  }
  // A side whose changed stretches hold no line (lines only added, or
  // only taken away) parses nothing: an empty range.
  for (std::size_t p = 0; p < 2; ++p) {
    if (!chunks[p].ranges.empty()) continue;
    TSRange empty{};
    chunks[p].ranges.push_back(empty);
  }
  chunks[0].keep_parse = chunks[1].keep_parse = true;
  for (auto& chunk : chunks) chunk.scoped = scoped;

  std::atomic<bool> failed{false};
  parse_all(grammar, chunks, threads, deadline, failed);
  if (failed) return std::nullopt;

  ChunkParses out;
  out.old_parse = std::move(chunks[0].parse);
  out.new_parse = std::move(chunks[1].parse);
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
    const Chunk& new_chunk = s.changed ? chunks[1] : old_chunk;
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
    // The stretch's top-level nodes, on the new side where the same text
    // stands.
    if (owner[i] != child_group) {
      child_group = owner[i];
      next_child = 0;
    }
    const auto& children = chunks[owner[i]].children;
    const std::uint32_t end_byte = o.byte(s.old_end);
    const std::int64_t byte_shift = static_cast<std::int64_t>(n.byte(s.new_begin)) - o.byte(s.old_begin);
    const std::int64_t row_shift = static_cast<std::int64_t>(s.new_begin) - s.old_begin;
    for (; next_child < children.size() && children[next_child].range.first < end_byte; ++next_child) {
      const OutsideChild& child = children[next_child];
      out.old_outside.push_back(child);
      OutsideChild moved = child;
      moved.range = {static_cast<std::uint32_t>(child.range.first + byte_shift),
                     static_cast<std::uint32_t>(child.range.second + byte_shift)};
      moved.first_row = static_cast<std::uint32_t>(child.first_row + row_shift);
      moved.last_row = static_cast<std::uint32_t>(child.last_row + row_shift);
      out.new_outside.push_back(std::move(moved));
    }
  }
  return out;
}

}  // namespace quaverlin::semantic_diff
