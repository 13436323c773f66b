#!/usr/bin/env bash
# The first index of a folder with its files read in the run's own process against read through
# the reading process, with 1 file asked ahead and with the run's own number (16), pinned to the
# given cores: ROUNDS rounds of indexing_bench's children, the order inside a round rotating, each
# run on a new data folder. Prints every run, the medians, their ratios to in-process and the cost
# per file, with the machine's load.
#
#   bench/reading_compare.sh CPUS FOLDER [ROUNDS]    e.g. bench/reading_compare.sh 2,3 ~/pages 7
#   BENCH=build-bench/bench/indexing_bench (the default; `make bench` builds it)
#   MODES="run-in-process run-ahead-1 run" (the default; the first is the base of the ratios)
set -euo pipefail
CPUS=${1:?usage: reading_compare.sh CPUS FOLDER [ROUNDS]}
FOLDER=${2:?usage: reading_compare.sh CPUS FOLDER [ROUNDS]}
ROUNDS=${3:-7}
BENCH=${BENCH:-build-bench/bench/indexing_bench}
read -ra MODES <<<"${MODES:-run-in-process run-ahead-1 run}"
[ -x "$BENCH" ] || { echo "reading_compare.sh: $BENCH is not built (make bench)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# One first index in MODE; prints its seconds.
run_once() {
  rm -rf "$WORK/data"
  taskset -c "$CPUS" "$BENCH" --child "$1" "$FOLDER" "$WORK/data" "$WORK/out.txt" >/dev/null
  awk '$1 == "first_seconds" { print $2 }' "$WORK/out.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in "${MODES[@]}"; do : >"$WORK/times-$mode"; done
count=${#MODES[@]}
for ((i = 0; i < ROUNDS; i++)); do
  line="round $((i + 1)):"
  for ((j = 0; j < count; j++)); do
    mode=${MODES[$(((i + j) % count))]}
    seconds=$(run_once "$mode")
    echo "$seconds" >>"$WORK/times-$mode"
    line+=" $mode $seconds s,"
  done
  echo "${line%,}"
done
files=$(awk '$1 == "total" { print $2 }' "$WORK/out.txt")
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
base=$(median <"$WORK/times-${MODES[0]}")
for mode in "${MODES[@]}"; do
  m=$(median <"$WORK/times-$mode")
  awk -v mode="$mode" -v m="$m" -v b="$base" -v n="$files" -v c="$CPUS" 'BEGIN {
    printf "cores %s, %d files, %s: %.3f s, ratio %.3f, %.1f us a file\n",
           c, n, mode, m, m / b, 1e6 * (m - b) / n }'
done
