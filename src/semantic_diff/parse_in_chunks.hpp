#pragma once
// A long file pair parsed in chunks, several at once. The lines the line
// diff keeps that open a top-level construct on both sides (at the margin,
// starting with a name or a mark that cannot carry on the line before) cut
// both texts into stretches, each either changed or the same text on both
// sides. The changed stretches of each side are parsed in a few pieces at
// once (each some of them, whole, as one text with the positions of the
// whole): what the matcher compares is built from these pieces, their
// roots' children one after the other under one root, and what asks the
// parse about a place asks the piece there.
// The unchanged stretches are parsed once, on the old
// side, in groups on other threads, only for the declaration around each
// of their lines (the same on both sides) and for their top-level nodes,
// which the trees take in as leaves. Unchanged code then costs a parse
// split over threads, and the changed code a parse of its own size.
//
// A long Python class is cut between its members too, where a member
// begins at the body's column on both sides: the changed stretches then
// hold the class's line, its last member and its changed members, so that
// their parse gives the class its whole extent; its unchanged members are
// parsed in the groups after the class's line, and the trees take them
// into the class's body as leaves. Where its changed members are long,
// they are parsed in several pieces, each with the class's line and its
// last member, whose classes the trees join into one.
//
// A cut is trusted only where every chunk parses alone without an error
// and no top-level node of a chunk runs across a cut: a cut inside a
// construct (a string, a block, a macro carried on with a backslash)
// leaves a chunk that does not parse alone. Grammars in which a line at
// the margin may carry on what the line before began (a Markdown
// paragraph, a YAML scalar, HTML's unclosed elements) are not cut at all.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic_diff/class_parts.hpp"
#include "semantic_diff/line_pairing.hpp"
#include "semantic_diff/member_leaves.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_diff {

struct ChunkParses {
  // Each side's changed stretches in pieces, in order.
  std::vector<TreePtr> old_pieces, new_pieces;
  // The top-level nodes of the unchanged stretches of each side, in order.
  std::vector<OutsideChild> old_outside, new_outside;
  // The unchanged members of classes cut between them, which the trees
  // take into those classes' bodies as leaves, in order of their classes.
  std::vector<MemberLeaves> old_members, new_members;
  // The classes that stand in several pieces, which the trees join into
  // one, in order.
  std::vector<ClassParts> old_parts, new_parts;
  // Every line's scope on each side, as a parse of the whole text gives it
  // (empty unless asked for).
  std::vector<std::optional<std::string>> old_scopes, new_scopes;
  // Where asked for, each piece walked as it was parsed (one per piece, in
  // order), and each side's text as their hashes read it.
  std::vector<WalkedPiece> old_walked, new_walked;
  std::shared_ptr<const NormalizedText> old_normal, new_normal;
};

// Whether texts of the language are cut into chunks.
bool parses_in_chunks(std::string_view language);

// Nothing when the texts do not cut (nothing changed, or no unchanged
// stretch lies between two cuts), a chunk does not parse, a node of a chunk
// runs across a cut, or `deadline` passes: the caller then parses the whole
// texts. `kept_lines` are the line diff's unchanged pairs, in order; the
// lines' scopes are found only when `scoped`.
std::optional<ChunkParses> parse_in_chunks(std::string_view language, std::string_view old_text,
                                           std::string_view new_text, const std::vector<LinePair>& kept_lines,
                                           Deadline deadline, bool scoped = true);

// The same, asking for the kept lines only once both texts' lines are
// scanned, so that the line diff can still run meanwhile. With
// `walk_limits`, each piece is also walked for its tree on the thread that
// parsed it, within those limits.
using KeptLinesSource = std::function<const std::vector<LinePair>&()>;
std::optional<ChunkParses> parse_in_chunks(std::string_view language, std::string_view old_text,
                                           std::string_view new_text, const KeptLinesSource& kept_lines,
                                           Deadline deadline, bool scoped = true,
                                           const TreeBuildLimits* walk_limits = nullptr);

}  // namespace quaverlin::semantic_diff
