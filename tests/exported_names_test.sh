#!/usr/bin/env bash
# Fails when a library exports a name of its own outside namespace wls
# besides the demonstration's Point2D and WeightedLeastSquare: a global name
# such as Merge or ToBytes would clash with a caller's.
#
#   exported_names_test.sh NM LIBRARY...
#
# Judged on the mangled names, whose scope is their prefix whatever the
# demangler makes of the rest (it gives up on some of an unoptimised
# build's): after the marks of a vtable, a typeinfo, a guard variable or a
# local entity, a name's outermost scope must be wls, the demonstration's,
# or a library the headers use (std, Eigen, Boost), whose instantiations
# are theirs. So are the standard's operators new and delete, which the
# headers define inline, and the typeinfo of function, pointer and array
# types, which clang's sanitizers emit. Unmangled names are allowed only
# when they begin with two underscores, which C++ reserves to the compiler
# and its runtime (a sanitizer's __odr_asan.*, clang's
# __clang_call_terminate), or are DW.ref.* (the unwinder's).
set -euo pipefail
nm=$1
shift
ours='3wls|19WeightedLeastSquare|7Point2D'
theirs='S[tabsiod]|5Eigen|5boost|9__gnu_cxx'
# The marks before a name's scope: a vtable, typeinfo or its name, a
# guard variable, thread-local wrappers, a thunk's offsets; then a local
# entity's Z, a nested name's N and a member's qualifiers (const, volatile,
# restrict, & and &&).
marks='T[VITSHW]|GV|TH|TW|Thn?[0-9]+_|Tvn?[0-9]+_n?[0-9]+_'
allowed="^_Z($marks)?Z?N?[rVKRO]*($ours|$theirs)|^_Z(nw|na|dl|da)|^_ZT[IS][FPA]|^__|^DW\\.ref\\."
strays=$("$nm" --defined-only --extern-only "$@" | awk 'NF >= 3 { print $3 }' | grep -v -E "$allowed" | sort -u || true)
if [ -n "$strays" ]; then
  echo "names exported outside namespace wls:" >&2
  if command -v c++filt >/dev/null; then c++filt <<<"$strays" >&2; else echo "$strays" >&2; fi
  exit 1
fi
count=$("$nm" --defined-only --extern-only "$@" | grep -c ' [TDBR] ' || true)
[ "$count" -gt 0 ] || { echo "no symbol found in $*: not the libraries?" >&2; exit 1; }
echo "every exported name is in wls or the demonstration's ($count strong symbols)"
