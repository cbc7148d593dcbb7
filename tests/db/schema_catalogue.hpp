#pragma once
// The shape of quaverlin.db after every start, written out as data: every
// table with its columns (declared type, NOT NULL, default as SQLite reports
// it, primary-key position), foreign keys and UNIQUE constraints, and every
// index that is not SQLite's own. Compared with what SQLite reports of a
// migrated file.

#include <string>
#include <vector>

#include "db/handle.hpp"

namespace quaverlin::db::testing {

struct CatalogueColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::string default_sql;  // "" for none
  int pk = 0;
  friend bool operator==(const CatalogueColumn&, const CatalogueColumn&) = default;
};

struct CatalogueForeignKey {
  std::string from;
  std::string table;
  std::string to;
  std::string on_delete;
  friend bool operator==(const CatalogueForeignKey&, const CatalogueForeignKey&) = default;
  friend bool operator<(const CatalogueForeignKey& a, const CatalogueForeignKey& b) { return a.from < b.from; }
};

struct CatalogueTable {
  std::string name;
  std::vector<CatalogueColumn> columns;
  std::vector<CatalogueForeignKey> foreign_keys;        // ordered by `from`
  std::vector<std::vector<std::string>> unique_sets;  // UNIQUE constraints (not the primary key), sorted
};

struct CatalogueIndex {
  std::string name;
  std::string table;
  bool unique = false;
  bool partial = false;
  std::vector<std::string> keys;  // "column", "column DESC" or "<expression>"
  friend bool operator==(const CatalogueIndex&, const CatalogueIndex&) = default;
};

const std::vector<CatalogueTable>& catalogue_tables();
const std::vector<CatalogueIndex>& catalogue_indexes();

// What SQLite reports of the database.
std::vector<std::string> actual_table_names(const DbHandle& db);
CatalogueTable actual_table(const DbHandle& db, const std::string& name);
std::vector<CatalogueIndex> actual_indexes(const DbHandle& db);

// Whether the database is as the catalogue says; on a difference the message
// names it. A database upgraded from an older version may hold a table's
// columns in another order.
enum class ColumnOrder { exact, any };
::testing::AssertionResult matches_catalogue(const DbHandle& db, ColumnOrder order = ColumnOrder::exact);

}  // namespace quaverlin::db::testing
