// Hostile inputs: every bad value is refused with an error naming the
// column, and the statement changes nothing; bad declarations, searches
// and commands are refused with the reason.
#include <limits>

#include "sqlite_test_support.h"

namespace {

using zvtest::Db;

// Turns the table into one string: each row's rowid, embedding as hex, c and note joined by "|"
// with NULL written as "NULL", then the row count of items_log. Two calls give equal strings only
// if no visible value and no log count changed.
std::string contents(Db& db) {
  std::string s;
  // ORDER BY rowid keeps the string independent of scan order, so unchanged contents always
  // compare equal.
  for (const auto& r : db.rows("SELECT rowid, hex(embedding), c, note FROM items ORDER BY rowid"))
    for (const auto& v : r) s += (v ? *v : "NULL") + "|";
  // Appending the items_log count also catches a refused statement that left rows in the log while
  // the visible rows stayed the same.
  return s + std::to_string(db.scalar("SELECT count(*) FROM items_log"));
}

// Every case runs twice: once in autocommit and once inside an open transaction. After each case,
// the error must contain the expected fragment, the contents must match the snapshot, and a search
// must still find all three rows.
TEST(SqliteInputs, BadValuesAreRefusedAndChangeNothing) {
  // NaN and infinity cannot be written in JSON text, so those cases reach the table as float
  // blobs.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Db::Param> params;
    // Matched with find, so only this substring has to appear, not the whole message.
    const char* error;  // a part of the message
  };
  // The table is float[3], which is 12 bytes. A blob of 11 bytes is the wrong size, and 16 bytes
  // is four floats; both are refused. Several cases are valid apart from one row or one value,
  // which checks that the whole statement is undone.
  const std::vector<Case> cases = {
      {"short blob",
       "INSERT INTO items(rowid, embedding) VALUES (9, ?)",
       {Db::B(std::string(11, 'x'))},
       "items.embedding: a BLOB of 11 bytes"},
      {"long blob",
       "INSERT INTO items(rowid, embedding) VALUES (9, ?)",
       {Db::B(std::vector<float>{1, 2, 3, 4})},
       "items.embedding: a BLOB of 16 bytes"},
      {"NaN",
       "INSERT INTO items(rowid, embedding) VALUES (9, ?)",
       {Db::B(std::vector<float>{1, nan, 3})},
       "items.embedding: value 1 is NaN"},
      {"infinity",
       "INSERT INTO items(rowid, embedding) VALUES (9, ?)",
       {Db::B(std::vector<float>{1, 2, -inf})},
       "items.embedding: value 2 is NaN or infinite"},
      {"NULL vector",
       "INSERT INTO items(rowid, embedding) VALUES (9, NULL)",
       {},
       "items.embedding: a vector may not be NULL"},
      {"number as vector",
       "INSERT INTO items(rowid, embedding) VALUES (9, 3)",
       {},
       "items.embedding: a vector is a BLOB"},
      {"JSON too short",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[1, 2]')",
       {},
       "items.embedding: expected 3 values, got 2"},
      {"JSON unclosed",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[1, 2, 3')",
       {},
       "expected ',' or ']'"},
      {"JSON empty item",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[1,,3]')",
       {},
       "expected a number at offset 3"},
      {"JSON nan word",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[1, nan, 3]')",
       {},
       "expected a number"},
      {"JSON string item",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[1, \"2\", 3]')",
       {},
       "expected a number"},
      {"JSON overflow",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[1, 1e39, 3]')",
       {},
       "value 1 is not a finite float32"},
      {"JSON trailing text",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[1, 2, 3] x')",
       {},
       "text after ']'"},
      {"JSON object", "INSERT INTO items(rowid, embedding) VALUES (9, '{\"a\": 1}')", {}, "expected '['"},
      {"JSON leading plus",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[+1, 2, 3]')",
       {},
       "expected a number"},
      {"text in integer column",
       "INSERT INTO items(rowid, embedding, c) VALUES (9, '[1,2,3]', 'x')",
       {},
       "items.c: expected an integer, got text"},
      {"real in integer column",
       "INSERT INTO items(rowid, embedding, c) VALUES (9, '[1,2,3]', 2.5)",
       {},
       "items.c: expected an integer, got a real"},
      {"blob in integer column",
       "INSERT INTO items(rowid, embedding, c) VALUES (9, '[1,2,3]', x'00')",
       {},
       "items.c: expected an integer, got a blob"},
      {"reserved integer",
       "INSERT INTO items(rowid, embedding, c) VALUES (9, '[1,2,3]', ?)",
       {Db::I(INT64_MIN)},
       "items.c: the value -9223372036854775808 is reserved"},
      {"l2 norm too large",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[2e14, 0, 0]')",
       {},
       "norm may not exceed 1e14"},
      {"search column written",
       "INSERT INTO items(rowid, embedding, k) VALUES (9, '[1,2,3]', 5)",
       {},
       "search columns"},
      {"text rowid", "INSERT INTO items(rowid, embedding) VALUES ('a', '[1,2,3]')", {}, "datatype mismatch"},
      {"taken rowid",
       "INSERT INTO items(rowid, embedding) VALUES (1, '[1,2,3]')",
       {},
       "UNIQUE constraint failed: items.rowid"},
      {"bad row among good ones",
       "INSERT INTO items(rowid, embedding) VALUES (9, '[1,2,3]'), (10, '[1,2]')",
       {},
       "items.embedding: expected 3"},
      {"bad update of a vector",
       "UPDATE items SET embedding = '[1]' WHERE rowid = 1",
       {},
       "items.embedding: expected 3"},
      {"bad update of a column",
       "UPDATE items SET c = 'x' WHERE rowid = 2",
       {},
       "items.c: expected an integer"},
      {"update onto a taken rowid",
       "UPDATE items SET rowid = 2 WHERE rowid = 1",
       {},
       "UNIQUE constraint failed"},
      {"bad row of many in an update",
       "UPDATE items SET embedding = CASE WHEN rowid = 2 THEN '[1]' ELSE '[5,5,5]' END",
       {},
       "expected 3"},
  };
  // The empty string skips the BEGIN step, because *wrap is false for it. Each mode gets its own
  // in-memory database, so the first mode's cases cannot affect the second.
  for (const char* wrap : {"", "BEGIN"}) {
    Db db;
    db.ok("CREATE VIRTUAL TABLE items USING zv(embedding float[3], metric=l2, c integer, +note text)");
    // Row 1 has c = 1 and row 2 has c NULL; both have notes, so contents covers NULL and non-NULL
    // values in each column.
    db.ok(
        "INSERT INTO items(rowid, embedding, c, note) VALUES (1, '[1,0,0]', 1, 'a'), (2, '[0,1,0]', NULL, "
        "'b')");
    db.ok("INSERT INTO items(items) VALUES ('compact')");  // rows in the base and the delta
    // Inserting row 3 after the compact gives three rows in all, the count the search check below
    // expects.
    db.ok("INSERT INTO items(rowid, embedding, c) VALUES (3, '[0,0,1]', 7)");
    // In the BEGIN mode, each failing statement must undo only its own changes while the
    // transaction stays open. The transaction is never committed and ends with the Db.
    if (*wrap) db.ok(wrap);
    // The snapshot is taken after BEGIN, so both modes compare against the same three rows.
    const std::string before = contents(db);
    for (const Case& c : cases) {
      // run returns an empty string when the statement succeeds. Finding a non-empty fragment in
      // "" gives npos, so a bad statement that was accepted fails the expectation below.
      const std::string err = db.run(c.sql, c.params);
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": got '" << err << "'";
      // This check fails if a statement changed anything, even when it was refused with the right
      // message.
      EXPECT_EQ(contents(db), before) << c.name;
      // k = 10 is more than the three rows, so every row must come back whatever [5,5,5] is
      // nearest to. The count checks that the search side still agrees with the table after the
      // refused statement.
      const auto hits = db.rows("SELECT rowid FROM items WHERE embedding MATCH '[5,5,5]' AND k = 10");
      // Exactly 3 means no row was lost or added by the refused statement as far as search can
      // see.
      EXPECT_EQ(hits.size(), 3u) << c.name;
    }
  }
}

// Each declaration, search and command must fail with the given fragment in its message. None of
// the CREATE statements for t may leave a schema entry behind.
TEST(SqliteInputs, BadDeclarationsSearchesAndCommandsAreRefused) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"CREATE VIRTUAL TABLE t USING zv(c integer)", "needs one vector column"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[2], b float[2])", "one vector column"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[0])", "width must lie in [1, 65535]"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[70000])", "width must lie"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[x])", "whole number"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[2], metric=hamming)", "metric must be one of ip, l2, cosine"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[2], size=3)", "unknown option 'size'"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[2], A integer)", "declared twice"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[2], distance integer)", "reserved column name"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[2], t integer)", "the table's name"},
      {"CREATE VIRTUAL TABLE t USING zv(a float[2], b text)", "expected 'NAME float[N]'"},
      {"SELECT rowid FROM items WHERE embedding MATCH '[1,2]'", "needs k = N"},
      {"SELECT rowid FROM items WHERE embedding MATCH '[1,2]' AND k = -1", "k must lie in"},
      {"SELECT rowid FROM items WHERE embedding MATCH '[1,2]' AND k = 'x'", "k must be an integer"},
      {"SELECT rowid FROM items WHERE embedding MATCH '[1,2,3]' AND k = 1",
       "query for items.embedding: expected 2"},
      {"SELECT rowid FROM items WHERE embedding MATCH '[1,2]' AND k = 1 AND nprobe = -2",
       "nprobe may not be negative"},
      {"INSERT INTO items(items) VALUES ('shrink')", "unknown command 'shrink'"},
      {"INSERT INTO items(items) VALUES ('train nlist=0')", "nlist must lie in"},
      {"INSERT INTO items(items) VALUES ('train nlist=100')", "train needs 1 <= nlist <= rows (2)"},
      {"INSERT INTO items(items) VALUES ('compact nlist=3')", "takes no option 'nlist'"},
      {"INSERT INTO items(items) VALUES ('train nlist=')", "needs a whole number"},
      {"INSERT INTO items(items) VALUES (3)", "a command is text"},
  };
  Db db;
  // The table is width 2 with two rows. So '[1,2,3]' is the wrong width, and 'train nlist=100'
  // exceeds the row count of 2 named in its message.
  db.ok("CREATE VIRTUAL TABLE items USING zv(embedding float[2], metric=cosine, c integer)");
  db.ok("INSERT INTO items(rowid, embedding, c) VALUES (1, '[1,0]', 1), (2, '[0,1]', 2)");
  for (const Case& c : cases) {
    // The message is only searched for the fragment; whether a case also changed data is not
    // checked here.
    const std::string err = db.run(c.sql);
    EXPECT_NE(err.find(c.error), std::string::npos) << c.sql << ": got '" << err << "'";
  }
  // The LIKE pattern matches t and any name starting with t, so a failed CREATE must leave neither
  // the table nor anything named after it. The items table's names start with i.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_schema WHERE name LIKE 't%'"), 0);
  // Filters no integer passes return nothing rather than an error.
  for (const char* v : {"NULL", "2.5", "'abc'", "-9223372036854775808"})
    EXPECT_TRUE(
        db.rows(std::string("SELECT rowid FROM items WHERE embedding MATCH '[1,0]' AND k = 5 AND c = ") + v)
            .empty())
        << v;
  // Text '2' and real 2.0 both hold the integer exactly and match row 2's c = 2. By contrast, 2.5
  // and 'abc' above return nothing.
  EXPECT_EQ(db.rows("SELECT rowid FROM items WHERE embedding MATCH '[1,0]' AND k = 5 AND c = '2'").size(),
            1u);
  EXPECT_EQ(db.rows("SELECT rowid FROM items WHERE embedding MATCH '[1,0]' AND k = 5 AND c = 2.0").size(),
            1u);
}

}  // namespace
