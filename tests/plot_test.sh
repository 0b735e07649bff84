#!/usr/bin/env bash
# The plot command on a fixture folder: a well-formed SVG with the points and
# the four curves; a missing file and a malformed record refused by name,
# with no picture left behind.
set -euo pipefail
plot=$1
fixture=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAILED: $1" >&2; failures=$((failures + 1)); fi; }

# The fixture's earlier lines (a glued record, a line of words) lie before
# the last run, so they are not read.
cp -r "$fixture" "$work/good"
check "draws the fixture" '"$plot" "$work/good" "$work/good.svg" >/dev/null 2>"$work/err"'
check "well-formed SVG with the points and four curves" 'python3 - "$work/good.svg" <<"PY"
import sys, xml.etree.ElementTree as ET
svg = "{http://www.w3.org/2000/svg}"
drawn = {}
for group in ET.parse(sys.argv[1]).getroot().iter(svg + "g"):
    if group.get("id", "").startswith("gnuplot_plot"):
        title = group.find(svg + "title").text
        drawn[title] = max(drawn.get(title, 0), len(list(group.iter(svg + "use"))) or len(list(group.iter(svg + "path"))))
expected = {"data (uniform noise in [-500, 500))": 50, "true trend 4 + 3x + 1.2x² - 0.001x³": 1,
            "equal weights": 1, "first half weighted 200×": 1, "second half weighted 200×": 1}
sys.exit(0 if drawn == expected else f"drew {drawn}")
PY'

cp -r "$fixture" "$work/missing"
rm "$work/missing/weighted_least_square_2.txt"
check "refuses a missing file" '! "$plot" "$work/missing" "$work/missing.svg" >/dev/null 2>"$work/err"'
check "names the missing file" 'grep -qx "plot: $work/missing/weighted_least_square_2.txt: no such file" "$work/err"'
check "leaves no picture for a missing file" '[ ! -e "$work/missing.svg" ]'

cp -r "$fixture" "$work/malformed"
sed -i '40s/.*/40 1.5e3x/' "$work/malformed/raw_data.txt"
check "refuses a malformed record" '! "$plot" "$work/malformed" "$work/malformed.svg" >/dev/null 2>"$work/err"'
check "names the file and the line" 'grep -qx "plot: $work/malformed/raw_data.txt: line 40: expected 2 numbers separated by spaces, found \"40 1.5e3x\"" "$work/err"'
check "leaves no picture for a malformed record" '[ ! -e "$work/malformed.svg" ]'

cp -r "$fixture" "$work/short"
head -n 30 "$fixture/raw_data.txt" >"$work/short/raw_data.txt"
check "refuses too few records" '! "$plot" "$work/short" "$work/short.svg" >/dev/null 2>"$work/err"'
check "says how many records it found" 'grep -qx "plot: $work/short/raw_data.txt: 30 records where 50 are needed" "$work/err"'

[ "$failures" -eq 0 ] || exit 1
echo "plot: all checks passed"
