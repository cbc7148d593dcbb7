#pragma once
// Limits a YAML text must meet before it is handed to the parser. The parser
// needs time that grows with the square of the nesting depth, and texts come
// from cloned repositories as well as from the user, so a text nested too
// deep or too large is refused up front with a clear message.

#include <cstddef>
#include <optional>
#include <string_view>

#include "records/read_error.hpp"

namespace quaverlin::records::yaml {

inline constexpr std::size_t kMaxDocumentBytes = std::size_t{4} << 20;
// The deepest nesting a record is read at: its fields, lists and maps, and
// JSON values taken whole. Only values that are skipped go deeper.
inline constexpr std::size_t kMaxRecordDepth = 128;
// Well above any depth that a record reads, so values that are skipped keep
// their room; low enough that parsing stays instant.
inline constexpr std::size_t kMaxDocumentDepth = 1000;

struct DocumentLimits {
  std::size_t max_bytes = kMaxDocumentBytes;
  std::size_t max_depth = kMaxDocumentDepth;
};

// The limits of a document read only as one record, whose skipped values
// need no more room than the record's own: outside text nested deeper stops
// the parser where the record would stop anyway (the parser's time grows
// with the depth times the text's length).
inline constexpr DocumentLimits record_document_limits(std::size_t max_bytes) { return {max_bytes, kMaxRecordDepth}; }

// The failure of a text that is too large or nested too deep, if it is.
// Nesting counts flow brackets and block indentation levels (with the
// compact "- " and "? " forms) outside quoted scalars, comments and block
// scalars; the estimate may err high on odd texts, never by a great deal.
std::optional<ReadError> check_document_limits(std::string_view text, const DocumentLimits& limits = {});

}  // namespace quaverlin::records::yaml
