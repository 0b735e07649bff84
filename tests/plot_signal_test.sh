#!/usr/bin/env bash
# polyfit --plot ended by a signal while gnuplot draws: for each signal that
# ends a process, polyfit ends with that signal's status, no scratch folder
# is left in TMPDIR, no picture (or half of one) beside the target, and
# neither gnuplot nor what it started goes on running. A gnuplot that only
# waits stands for the real one, found first on PATH as polyfit finds it. A
# signal ignored when polyfit starts (nohup's SIGHUP) stays ignored.
#
#   plot_signal_test.sh [EMULATOR ...] POLYFIT
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { if ! eval "$2"; then echo "FAILED: $1" >&2; failures=$((failures + 1)); fi; }
ulimit -c 0  # SIGQUIT's default action dumps core

mkdir "$work/bin" "$work/tmp"
cat >"$work/bin/gnuplot" <<'SH'
#!/bin/sh
# Starts a child of its own, says both pids, and waits.
sleep 60 &
echo "$$ $!" >"$GNUPLOT_STARTED.new"
mv "$GNUPLOT_STARTED.new" "$GNUPLOT_STARTED"
wait
SH
chmod +x "$work/bin/gnuplot"
printf '0 1\n1 3\n2 5\n3 8\n' >"$work/points.txt"

# Whether a process still runs: a zombie no one reaps has ended.
running() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
# Whether it has ended within a second: SIGKILL takes a moment to land.
ends() {
  for _ in $(seq 20); do
    running "$1" || return 0
    sleep 0.05
  done
  return 1
}

# Starts polyfit --plot with SETTINGS for env (which signals to ignore) and
# waits until its gnuplot has started; sets polyfit and drawing.
start() {
  rm -f "$work/started"
  env "$@" PATH="$work/bin:$PATH" TMPDIR="$work/tmp" GNUPLOT_STARTED="$work/started" \
    "${polyfit[@]}" -o 1 --plot "$work/fit.svg" "$work/points.txt" >/dev/null 2>"$work/err" &
  pid=$!
  for _ in $(seq 200); do
    [ -s "$work/started" ] && break
    sleep 0.05
  done
  read -r -a drawing <"$work/started" || drawing=()
}

polyfit=("$@")
for signal in TERM INT HUP QUIT PIPE ALRM USR1; do
  start --default-signal
  check "$signal: gnuplot started" '[ "${#drawing[@]}" -eq 2 ]'
  kill -s "$signal" "$pid"
  status=0
  wait "$pid" 2>/dev/null || status=$?
  check "$signal: polyfit ends with the signal's status ($status)" "[ $status -eq $((128 + $(kill -l "$signal"))) ]"
  check "$signal: no scratch folder is left" '[ -z "$(ls -A "$work/tmp")" ]'
  check "$signal: no picture is left" '! compgen -G "$work/fit.svg*" >/dev/null'
  for process in "${drawing[@]}"; do
    check "$signal: gnuplot's process $process has ended" 'ends "$process"'
    kill -KILL "$process" 2>/dev/null || true
  done
  rm -rf "${work:?}/tmp/"* "$work/fit.svg"*
done

# Under nohup SIGHUP does nothing; SIGTERM still cleans up.
start --default-signal --ignore-signal=HUP
kill -s HUP "$pid"
sleep 0.2
check "an ignored SIGHUP leaves polyfit drawing" 'running "$pid"'
kill -s TERM "$pid"
status=0
wait "$pid" 2>/dev/null || status=$?
check "then SIGTERM ends it ($status)" "[ $status -eq 143 ]"
check "and no scratch folder is left" '[ -z "$(ls -A "$work/tmp")" ]'
for process in "${drawing[@]}"; do kill -KILL "$process" 2>/dev/null || true; done

[ "$failures" -eq 0 ] || exit 1
echo "plot signals: all checks passed"
