#!/usr/bin/env bash
# Runs one libFuzzer target: first the saved crash inputs of the target, once
# each, then a fuzzing run of SECONDS over its seed corpus. Fails on any crash,
# leak, time-out or out-of-memory.
#
#   fuzz/run-fuzzer.sh BINARY SECONDS WORKDIR
#
# BINARY is build-fuzz/fuzz_<target>. New inputs go to WORKDIR/corpus/<target>
# (kept between runs), crash inputs to WORKDIR/artifacts/<target>/; copy a crash
# input into fuzz/regressions/<target>/ once its fault is fixed.
set -euo pipefail
binary=$1
seconds=$2
work=$3
source_dir=$(cd "$(dirname "$0")/.." && pwd)
target=$(basename "$binary")
target=${target#fuzz_}
seeds=$source_dir/fuzz/corpus/$target
regressions=$source_dir/fuzz/regressions/$target
mkdir -p "$work/corpus/$target" "$work/artifacts/$target" "$work/logs"
log=$work/logs/$target.log

if compgen -G "$regressions/*" >/dev/null; then
  if ! "$binary" -close_fd_mask=3 "$regressions"/* >"$log" 2>&1; then
    cat "$log"
    echo "fuzz $target: a saved crash input fails again" >&2
    exit 1
  fi
fi

dictionary=()
[[ -f $source_dir/fuzz/$target.dict ]] && dictionary=(-dict="$source_dir/fuzz/$target.dict")

status=0
"$binary" "${dictionary[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -close_fd_mask=3 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/$target/" \
  "$work/corpus/$target" "$seeds" >"$log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
if ((status != 0)); then
  tail -n 60 "$log"
  echo "fuzz $target: FAILED after ${runs:-?} runs (inputs in $work/artifacts/$target/)" >&2
  exit 1
fi
corpus=$(find "$work/corpus/$target" -type f | wc -l)
echo "fuzz $target: ${runs:-0} runs in $seconds s, no crash (corpus $corpus inputs)"
