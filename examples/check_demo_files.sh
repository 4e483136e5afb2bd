#!/usr/bin/env bash
# zv-demo refuses hostile .fvecs files at once, with the reason, and never
# dies of a signal. Usage: check_demo_files.sh path/to/zv-demo
set -u
demo=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" <<'PY'
import random, struct, sys
d = sys.argv[1]
rnd = random.Random(1)
rows = [[rnd.gauss(0, 1) for _ in range(4)] for _ in range(300)]
def fvecs(name, x):
    with open(f"{d}/{name}", "wb") as f:
        for r in x:
            f.write(struct.pack("<i4f", len(r), *r))
rows[7][2] = float("nan")
fvecs("nan.fvecs", rows)
rows[7][2] = 0.0
open(f"{d}/hello.fvecs", "wb").write(b"hello, world\n" * 100)
open(f"{d}/huge.fvecs", "wb").write(struct.pack("<i", 2**31 - 1) + bytes(64))
open(f"{d}/zero.fvecs", "wb").write(struct.pack("<i", 0) + bytes(64))
open(f"{d}/negative.fvecs", "wb").write(struct.pack("<i", -4) + bytes(64))
fvecs("short.fvecs", rows)
with open(f"{d}/short.fvecs", "r+b") as f:
    f.truncate(300 * 20 - 3)
PY
fail=0
# A cap on address space, so that a header that is believed cannot take the
# machine; a sanitized build reserves terabytes of shadow and cannot run
# under one.
cap=2000000
grep -qa __asan_init "$demo" && cap=unlimited
check() {  # file, expected message
  out=$( (ulimit -v "$cap"; timeout 10 "$demo" --base "$dir/$1" --nlist 4 --partitions 2 --nq 5) 2>&1)
  rc=$?
  if [ $rc -ne 1 ] || ! grep -q -- "$2" <<<"$out"; then
    echo "FAIL $1: exit $rc, expected 1 and '$2'; got: $(head -c 300 <<<"$out")"
    fail=1
  else
    echo "ok   $1: $(grep -- "$2" <<<"$out" | head -1)"
  fi
}
check nan.fvecs "every value must be finite"
check hello.fvecs "declares dimension 1819043176"
check huge.fvecs "declares dimension 2147483647"
check zero.fvecs "declares dimension 0; a dimension lies in"
check negative.fvecs "declares dimension -4"
check short.fvecs "not whole rows of dimension 4"
exit $fail
