#!/bin/sh
# Runs every fuzz target: "smoke" replays each checked-in corpus once;
# "run SECONDS" fuzzes each target for that long, one after the other, from
# the checked-in corpus plus a working corpus under build/fuzz, and prints
# executions, executions per second and coverage.
set -eu

mode=${1:-smoke}
seconds=${2:-180}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/fuzz/fuzz"
targets="SetupSyncDxeFuzz SetupSyncAltDxeFuzz FormatDebugTextFuzz FormatDebugTextHostileFuzz"

options() {
  case "$1" in
    Format*) echo "-max_len=2048 -timeout=10" ;;
    # Inputs with a stalled SMBus take seconds; spend less time on them.
    *) echo "-max_len=1024 -timeout=30 -entropic_scale_per_exec_time=1" ;;
  esac
}

status=0
for target in $targets; do
  corpus="$root/fuzz/corpus/$target"
  out="$root/build/fuzz/out/$target"
  mkdir -p "$out/corpus" "$out/artifacts"
  log="$out/$mode.log"
  # shellcheck disable=SC2046
  # A failing input is written under build/, never into the working directory.
  if [ "$mode" = smoke ]; then
    set -- -runs=0 -print_final_stats=1 $(options "$target") -artifact_prefix="$out/artifacts/" "$corpus"
  else
    set -- -max_total_time="$seconds" -print_final_stats=1 $(options "$target") \
      -artifact_prefix="$out/artifacts/" "$out/corpus" "$corpus"
  fi
  if "$bin/$target" "$@" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
  printf '%-28s %-6s execs=%s exec/s=%s %s  (log: %s)\n' "$target" "$result" "${execs:-?}" "${rate:-?}" \
    "${cov:-}" "${log#"$root"/}"
  if [ "$result" = FAILED ]; then
    grep -E 'property violated|ERROR: |runtime error|SUMMARY' "$log" | head -n 5 >&2 || true
  fi
done
exit $status
