#pragma once
// One result row, read field by field by column name.
//
// Reading never throws: the first failure (a missing column that is not
// defaulted, a value of the wrong storage class, an integer out of range) is
// kept in the row, later reads give empty values, and the query that produced
// the row returns that failure as the database error. A NULL in a field that is
// not optional reads as the empty value of its type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3_stmt;

namespace quaverlin::db {

using Bytes = std::vector<std::uint8_t>;

// Marks a field whose column may be missing from the result (a column that a
// later migration adds): the field then takes its default.
struct Defaulted {};
inline constexpr Defaulted defaulted{};

class Row {
 public:
  // Built once the statement has given its first row: a statement that
  // SQLite prepares again (the schema changed) renames nothing after that.
  explicit Row(sqlite3_stmt* stmt);

  std::string text(std::string_view column);
  std::string text(std::string_view column, Defaulted);
  std::optional<std::string> optional_text(std::string_view column);
  std::optional<std::string> optional_text(std::string_view column, Defaulted);

  bool flag(std::string_view column);
  bool flag(std::string_view column, Defaulted);
  std::optional<bool> optional_flag(std::string_view column);
  std::optional<bool> optional_flag(std::string_view column, Defaulted);

  std::int64_t int64(std::string_view column);
  std::optional<std::int64_t> optional_int64(std::string_view column);
  std::optional<std::int64_t> optional_int64(std::string_view column, Defaulted);
  std::int32_t int32(std::string_view column);
  std::optional<std::int32_t> optional_int32(std::string_view column);

  Bytes bytes(std::string_view column);
  std::optional<Bytes> optional_bytes(std::string_view column);

  [[nodiscard]] bool has_column(std::string_view column) const { return index_of(column) >= 0; }
  // The first reading failure of this row, if any.
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }
  // The same, forgotten: reads work again, and the query goes on.
  std::optional<std::string> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  enum class Storage { integer, real, text, blob, null };
  struct Cell {
    int index = -1;
    Storage storage = Storage::null;
  };
  [[nodiscard]] int index_of(std::string_view column) const;
  // The cell of `column`; nullopt (with the failure recorded unless `may_be_missing`) when absent.
  std::optional<Cell> cell(std::string_view column, bool may_be_missing);
  void mismatch(std::string_view column, std::string_view expected, Storage found);
  void record_failure(std::string text);
  std::optional<std::int64_t> integer(std::string_view column, bool may_be_missing);
  std::optional<std::string> text_value(std::string_view column, bool may_be_missing, bool null_as_empty);

  sqlite3_stmt* stmt_;
  std::vector<std::string> names_;
  std::optional<std::string> failure_;
};

}  // namespace quaverlin::db
