#!/usr/bin/env bash
# The manual page and the bash completion against the command: groff renders
# the page without a warning, its title names the version, every long option
# `polyfit --help` lists has its entry under OPTIONS and no entry there names
# an option the command does not have; the completion offers the options
# --help lists and the values of one.
#
#   polyfit_docs_test.sh MANPAGE COMPLETION [EMULATOR ...] POLYFIT
set -euo pipefail
page=$1 completion=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

groff -man -ww -Tutf8 "$page" >"$work/rendered" 2>"$work/warnings"
if [ -s "$work/warnings" ]; then
  echo "FAILED: groff warns about $page:" >&2
  cat "$work/warnings" >&2
  failures=$((failures + 1))
fi
[ -s "$work/rendered" ] || { echo "FAILED: groff rendered nothing" >&2; failures=$((failures + 1)); }

version=$("$@" --version)
if ! grep -qF "\"$version\"" <(grep '^\.TH ' "$page"); then
  echo "FAILED: the title line of $page does not name \"$version\"" >&2
  failures=$((failures + 1))
fi

"$@" --help >"$work/help"
grep -oE -- '--[a-z][a-z-]*' "$work/help" | sort -u >"$work/listed"
[ -s "$work/listed" ] || { echo "FAILED: --help lists no long option" >&2; exit 1; }

# The tags of the OPTIONS section: the line after each .TP, with roff's \-
# read as the hyphen it prints.
awk '/^\.SH /{in_options = ($2 == "OPTIONS")} in_options && tag {print} {tag = in_options && /^\.TP/}' "$page" |
  sed 's/\\-/-/g' | grep -oE -- '--[a-z][a-z-]*' | sort -u >"$work/documented"

while read -r option; do
  echo "FAILED: $option is in --help but has no entry under OPTIONS in $page" >&2
  failures=$((failures + 1))
done < <(comm -23 "$work/listed" "$work/documented")
while read -r option; do
  echo "FAILED: $page documents $option, which --help does not list" >&2
  failures=$((failures + 1))
done < <(comm -13 "$work/listed" "$work/documented")


# The completion runs the command by the name typed, as a shell would find it.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "$@")" >"$work/bin/polyfit"
chmod +x "$work/bin/polyfit"
completes() {  # WORDS... EXPECTED: the completions of the last word
  local expected=$1
  shift
  local got
  got=$(PATH=$work/bin:$PATH bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
                                      _polyfit polyfit; printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$@")
  if [ "$got" != "$expected" ]; then
    echo "FAILED: completing \"$*\" gives \"$got\", not \"$expected\"" >&2
    failures=$((failures + 1))
  fi
}
completes "$(cat "$work/listed")" polyfit --
completes "--max-order" polyfit -o auto --max
completes "json" polyfit --format j
completes "bisquare
huber" polyfit --order 1 --robust ""
# Options the completion knows by name are the command's.
while read -r option; do
  echo "FAILED: $completion names $option, which --help does not list" >&2
  failures=$((failures + 1))
done < <(grep -oE -- '--[a-z][a-z-]*' "$completion" | sort -u | comm -23 - "$work/listed")

[ "$failures" -eq 0 ] || exit 1
echo "$(wc -l <"$work/listed") options, each documented and completed"
