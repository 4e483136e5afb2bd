#!/usr/bin/env bash
# The built extension as a user meets it: one file that exports only its
# entry point and that Debian's sqlite3 shell loads by path, suffix left off.
set -euo pipefail
ext=$1
exports=$(nm -D --defined-only "$ext" | awk '{print $3}')
if [[ $exports != sqlite3_zvsqlite_init ]]; then
  echo "exports other than sqlite3_zvsqlite_init: $exports" >&2
  exit 1
fi
if ! command -v sqlite3 >/dev/null; then
  echo "no sqlite3 shell: load check skipped"
  exit 0
fi
got=$(sqlite3 :memory: ".load ${ext%.so}" \
  "CREATE VIRTUAL TABLE items USING zv(embedding float[3], metric=cosine, category integer);" \
  "INSERT INTO items(rowid, embedding, category) VALUES (1, '[1,0,0]', 3), (2, '[0,1,0]', 3), (3, '[1,1,0]', 4);" \
  "SELECT group_concat(rowid) FROM (SELECT rowid FROM items WHERE embedding MATCH '[1,0.1,0]' AND k = 2 ORDER BY distance);" \
  "SELECT group_concat(rowid) FROM (SELECT rowid FROM items WHERE embedding MATCH '[1,0.1,0]' AND k = 2 AND category = 3 ORDER BY distance);" \
  "SELECT round(zv_distance('[3,4]', '[0,0]', 'l2'), 3);")
want=$'1,3\n1,2\n25.0'
if [[ $got != "$want" ]]; then
  printf 'shell output:\n%s\nwanted:\n%s\n' "$got" "$want" >&2
  exit 1
fi
echo ok
