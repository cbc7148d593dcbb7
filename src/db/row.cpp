/*
 * Decodes the current row of an SQLite statement into C++ values by column name. The public
 * readers go through cell, which finds the column and its storage class; text_value, integer and
 * optional_bytes then check that class and copy the value out. The readers share one failure slot:
 * once it is filled, cell refuses further reads until take_failure empties it, so a decoder can
 * read all its fields without checks in between.
 */
#include "db/row.hpp"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quaverlin::db {
namespace {

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

Row::Row(sqlite3_stmt* stmt) : stmt_(stmt) {
  const int count = sqlite3_column_count(stmt);
  names_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names_.emplace_back(name != nullptr ? name : "");  // copied: SQLite owns the pointer
  }
}

// The match is exact, including case, and the first of several equally named columns wins.
int Row::index_of(std::string_view column) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return static_cast<int>(i);
  }
  return -1;
}

void Row::record_failure(std::string text) {
  // Keeping the first text matters: it names the column that went wrong first.
  if (!failure_) failure_ = std::move(text);
}

// An empty result has two meanings: a failure is recorded, or a column that may be missing is
// absent. Callers return empty for both, and the failure slot tells them apart. A NULL value still
// yields a cell.
std::optional<Row::Cell> Row::cell(std::string_view column, bool may_be_missing) {
  if (failure_) return std::nullopt;
  const int index = index_of(column);
  if (index < 0) {
    if (!may_be_missing) record_failure(fmt::format("no column named \"{}\" in the result", column));
    return std::nullopt;
  }
  Storage storage = Storage::null;
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: storage = Storage::integer; break;
    case SQLITE_FLOAT: storage = Storage::real; break;
    case SQLITE_TEXT: storage = Storage::text; break;
    case SQLITE_BLOB: storage = Storage::blob; break;
    default: storage = Storage::null; break;
  }
  return Cell{index, storage};
}

// Turns the storage class back into SQLite's code so that storage_name can word it: text in a
// counter n gives: error reading column "n": expected INTEGER, found TEXT.
void Row::mismatch(std::string_view column, std::string_view expected, Storage found) {
  int type = SQLITE_NULL;
  switch (found) {
    case Storage::integer: type = SQLITE_INTEGER; break;
    case Storage::real: type = SQLITE_FLOAT; break;
    case Storage::text: type = SQLITE_TEXT; break;
    case Storage::blob: type = SQLITE_BLOB; break;
    case Storage::null: break;
  }
  record_failure(fmt::format("error reading column \"{}\": expected {}, found {}", column, expected,
                             storage_name(type)));
}

std::optional<std::string> Row::text_value(std::string_view column, bool may_be_missing, bool null_as_empty) {
  auto c = cell(column, may_be_missing);
  if (!c) return std::nullopt;
  // Only the non-optional readers ask for NULL as empty text; for the optional ones NULL must stay
  // distinct from a stored empty string.
  if (c->storage == Storage::null) return null_as_empty ? std::optional<std::string>(std::string()) : std::nullopt;
  if (c->storage != Storage::text) {
    mismatch(column, "TEXT", c->storage);
    return std::nullopt;
  }
  // The text is fetched before its size, the order SQLite advises, because fetching may convert
  // the value and change its byte count. Building from the size keeps embedded zero bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c->index));
  const int size = sqlite3_column_bytes(stmt_, c->index);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

std::string Row::text(std::string_view column) { return text_value(column, false, true).value_or(std::string()); }

std::string Row::text(std::string_view column, Defaulted) {
  return text_value(column, true, true).value_or(std::string());
}

std::optional<std::string> Row::optional_text(std::string_view column) { return text_value(column, false, false); }

std::optional<std::string> Row::optional_text(std::string_view column, Defaulted) {
  return text_value(column, true, false);
}

std::optional<std::int64_t> Row::integer(std::string_view column, bool may_be_missing) {
  auto c = cell(column, may_be_missing);
  if (!c || c->storage == Storage::null) return std::nullopt;
  if (c->storage != Storage::integer) {
    mismatch(column, "INTEGER", c->storage);
    return std::nullopt;
  }
  return sqlite3_column_int64(stmt_, c->index);
}

bool Row::flag(std::string_view column) { return integer(column, false).value_or(0) != 0; }

bool Row::flag(std::string_view column, Defaulted) { return integer(column, true).value_or(0) != 0; }

std::optional<bool> Row::optional_flag(std::string_view column) {
  auto v = integer(column, false);
  if (!v) return std::nullopt;
  return *v != 0;
}

// A missing column and a NULL both give nullopt, while a stored 0 gives an engaged false.
std::optional<bool> Row::optional_flag(std::string_view column, Defaulted) {
  auto v = integer(column, true);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::int64_t Row::int64(std::string_view column) { return integer(column, false).value_or(0); }

std::optional<std::int64_t> Row::optional_int64(std::string_view column) { return integer(column, false); }

std::optional<std::int64_t> Row::optional_int64(std::string_view column, Defaulted) {
  return integer(column, true);
}

std::optional<std::int32_t> Row::optional_int32(std::string_view column) {
  auto v = integer(column, false);
  if (!v) return std::nullopt;
  // The check precedes the cast, which would otherwise wrap: 2147483647 passes, 2147483648 records
  // a failure.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    record_failure(fmt::format("error reading column \"{}\": {} is out of range for a 32-bit integer", column, *v));
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

std::int32_t Row::int32(std::string_view column) { return optional_int32(column).value_or(0); }

std::optional<Bytes> Row::optional_bytes(std::string_view column) {
  auto c = cell(column, false);
  if (!c || c->storage == Storage::null) return std::nullopt;
  // Text is accepted as well, and its bytes are taken as they are.
  if (c->storage != Storage::blob && c->storage != Storage::text) {
    mismatch(column, "BLOB", c->storage);
    return std::nullopt;
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c->index));
  const int size = sqlite3_column_bytes(stmt_, c->index);
  // SQLite returns a null pointer for a zero-length blob, so that reads as engaged but empty
  // bytes, unlike NULL.
  if (data == nullptr || size <= 0) return Bytes{};
  return Bytes(data, data + size);
}

Bytes Row::bytes(std::string_view column) { return optional_bytes(column).value_or(Bytes{}); }

}  // namespace quaverlin::db
