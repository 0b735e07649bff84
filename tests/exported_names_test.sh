#!/usr/bin/env bash
# Fails when a library exports a name of its own outside namespace wls
# besides the demonstration's Point2D, WeightedLeastSquare and
# kMinTotalWeight: a global name such as Merge or ToBytes would clash with a
# caller's.
#
#   exported_names_test.sh NM LIBRARY...
#
# Every defined external symbol is reduced to the scope of its name (the
# demangled name up to its arguments and template arguments, return type
# dropped); the instantiations of the libraries the headers use (std,
# Eigen, Boost) are theirs, not ours, and so are the names that begin with
# two underscores, which C++ reserves to the compiler and its runtime (a
# sanitizer's __odr_asan.*, clang's __clang_call_terminate).
set -euo pipefail
nm=$1
shift
strays=$("$nm" -C --defined-only --extern-only "$@" |
  awk 'NF >= 3 { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  sed -e 's/(.*//' -e 's/<.*//' | awk '{ print $NF }' |
  grep -v -E '^(wls|std|Eigen|boost|__gnu_cxx)::|^DW\.ref\.|^__|^(WeightedLeastSquare|Point2D::Point2D|kMinTotalWeight)$' |
  sort -u || true)
if [ -n "$strays" ]; then
  echo "names exported outside namespace wls:" >&2
  echo "$strays" >&2
  exit 1
fi
count=$("$nm" --defined-only --extern-only "$@" | grep -c ' [TDBR] ' || true)
[ "$count" -gt 0 ] || { echo "no symbol found in $*: not the libraries?" >&2; exit 1; }
echo "every exported name is in wls or the demonstration's ($count strong symbols)"
