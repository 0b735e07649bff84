#!/usr/bin/env bash
# The large test: LINES lines piped into polyfit -o 3 --format json - under
# a limit on its address space well below 24 bytes a point, against the fit
# of the same points in memory, compared byte for byte.
#
#   large_stream_test.sh GENERATOR POLYFIT LINES LIMIT_KB [REASON_TO_SKIP]
set -euo pipefail
generator=$1 polyfit=$2 lines=$3 limit_kb=$4 skip=${5:-}
if [ -n "$skip" ]; then
  echo "skipped: $lines lines take too long $skip"
  exit 77
fi
expected=$("$generator" fit "$lines")
# glibc gives each thread that allocates an arena of 64 MiB of address
# space; two keep the fit's threads within the limit without a change to
# what polyfit holds.
actual=$( (ulimit -v "$limit_kb" && "$generator" lines "$lines" | MALLOC_ARENA_MAX=2 "$polyfit" -o 3 --format json -) )
if [ "$actual" != "$expected" ]; then
  echo "polyfit from the pipe:"; echo "$actual"
  echo "FitPolynomial in memory:"; echo "$expected"
  exit 1
fi
echo "the same bits for $lines lines within $((limit_kb / 1024)) MiB of address space"
