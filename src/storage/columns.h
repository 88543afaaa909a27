// The columns of each record's table, written once: name, declaration per engine, the member of
// the row struct it is read into (and written from), and what else uses it. From them come both
// engines' CREATE TABLE (the layout a new database gets, which the migrations reach too, as a
// test checks), the create's INSERT and its values, the select lists and row decoding of both
// engines, the public listing's select list and the engine copy's column lists. A new column is a
// line here plus its migration (schema.cpp) and its member.
//
// Constant tables and pure functions; nothing to synchronise.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "storage/store.h"

namespace vorlane::columns {

enum class Engine { kSqlite, kPostgres };

// Where a column's value goes in the row struct; monostate for a column read into none (the
// engine's own row number, the SQLite engine's large content, which is read as the content).
template <class Row>
using Member = std::variant<std::monostate, std::string Row::*, std::optional<std::string> Row::*,
                            int64_t Row::*, std::optional<int64_t> Row::*, bool Row::*>;

// What a column is used for beyond its table and its row: bits of Column::uses.
inline constexpr unsigned kWritten = 1;  // written by the create's INSERT, from the row's member
inline constexpr unsigned kListed = 2;   // selected by the public listing (both engines)

template <class Row>
struct Column {
  const char* name;
  const char* sqlite;    // type and constraints; nullptr: the engine's implicit column
  const char* postgres;  // type and constraints
  Member<Row> member;
  // How the value is read, when not by its name (the content of a can item written in steps).
  const char* readAs = nullptr;
  unsigned uses = 0;  // kWritten, kListed

  const char* declaration(Engine e) const { return e == Engine::kSqlite ? sqlite : postgres; }
  const char* read() const { return readAs != nullptr ? readAs : name; }
  // Whether the value is an integer (or a flag stored as one).
  bool integer() const {
    return std::holds_alternative<int64_t Row::*>(member) ||
           std::holds_alternative<std::optional<int64_t> Row::*>(member) ||
           std::holds_alternative<bool Row::*>(member);
  }
};

// In table order. On SQLite large_content must stay the last column of `pastes` (see its
// migration); since the engine's ADD COLUMN appends, a new paste column's migration there rebuilds
// the table with the new column before it.
std::span<const Column<PasteRow>> pastes();
std::span<const Column<CanRow>> cans();

// CREATE TABLE for both tables and their indexes, as a new database gets them.
std::string createTables(Engine e);

// Reads the columns `cols` into `row`, the first from result column `from`: each by the reader's
// text/optText/int64/optInt64, as its member's type says. `Reader` is the SQLite statement or a
// row of a PostgreSQL result.
template <class Row, class Reader>
void decode(const Reader& r, int from, std::span<const Column<Row>> cols, Row& row) {
  int i = from;
  for (const Column<Row>& c : cols) {
    const int at = i;
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, std::string Row::*>) {
            row.*m = r.text(at);
          } else if constexpr (std::is_same_v<M, std::optional<std::string> Row::*>) {
            row.*m = r.optText(at);
          } else if constexpr (std::is_same_v<M, int64_t Row::*>) {
            row.*m = r.int64(at);
          } else if constexpr (std::is_same_v<M, std::optional<int64_t> Row::*>) {
            row.*m = r.optInt64(at);
          } else if constexpr (std::is_same_v<M, bool Row::*>) {
            row.*m = r.int64(at) != 0;
          }
        },
        c.member);
    ++i;
  }
}

// Calls `bind` with the value of each of `cols` in `row`, in order: a std::string as a
// std::string_view of it (valid while `row` lives), an optional text as it is, an integer as
// int64_t, a flag as 0 or 1. `bind` is called with each type, so it must take them all (as
// SQLite's Stmt::bind and PostgreSQL's Params::add do).
template <class Row, class Bind>
void encode(const Row& row, std::span<const Column<Row>> cols, Bind&& bind) {
  for (const Column<Row>& c : cols) {
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, std::string Row::*>) {
            bind(std::string_view(row.*m));
          } else if constexpr (std::is_same_v<M, bool Row::*>) {
            bind(int64_t{row.*m ? 1 : 0});
          } else if constexpr (!std::is_same_v<M, std::monostate>) {
            bind(row.*m);
          }
        },
        c.member);
  }
}

// The columns the create writes (kWritten), in table order, and its INSERT of them with a `?`
// for each value (numbered in order on PostgreSQL), bound by encode.
const std::vector<Column<PasteRow>>& writtenPasteColumns();
std::string pasteInsert();

// The columns the public listing selects on both engines (kListed), in table order, and their
// select list.
const std::vector<Column<PasteRow>>& listedPasteColumns();
std::string listedSelect();

// The columns that paste queries read in common, in table order from the id to the view count
// (the content among them only `withContent`): what readPasteColumns and the PostgreSQL decoder
// read, and the order the statements select them in.
const std::vector<Column<PasteRow>>& sharedPasteColumns(bool withContent);

// sharedPasteColumns(withContent) as a select list: each column as `prefix` + its name, or as
// `instead` selects it (by name).
std::string pasteSelect(
    bool withContent, std::string_view prefix,
    std::initializer_list<std::pair<std::string_view, std::string_view>> instead = {});

// The columns copied between engines (every one with a member), comma-separated, by name or as
// read.
std::string copiedNames(std::span<const Column<PasteRow>> cols, bool asRead);
std::string copiedNames(std::span<const Column<CanRow>> cols, bool asRead);

}  // namespace vorlane::columns
