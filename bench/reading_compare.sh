#!/usr/bin/env bash
# The first index of a folder with its files read through the reading process (as the run reads
# them) against read in the run's own process, pinned to the given cores: PAIRS pairs of runs of
# indexing_bench's children, the order inside a pair alternating, each run on a new data folder.
# Prints every run, the medians, their ratio and the cost per file, with the machine's load.
#
#   bench/reading_compare.sh CPUS FOLDER [PAIRS]    e.g. bench/reading_compare.sh 2,3 ~/pages 7
#   BENCH=build-bench/bench/indexing_bench (the default; `make bench` builds it)
set -euo pipefail
CPUS=${1:?usage: reading_compare.sh CPUS FOLDER [PAIRS]}
FOLDER=${2:?usage: reading_compare.sh CPUS FOLDER [PAIRS]}
PAIRS=${3:-7}
BENCH=${BENCH:-build-bench/bench/indexing_bench}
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
: >"$WORK/process"
: >"$WORK/in-process"
for ((i = 0; i < PAIRS; i++)); do
  if ((i % 2 == 0)); then order="run run-in-process"; else order="run-in-process run"; fi
  for mode in $order; do
    seconds=$(run_once "$mode")
    if [ "$mode" = run ]; then echo "$seconds" >>"$WORK/process"; else echo "$seconds" >>"$WORK/in-process"; fi
  done
  echo "pair $((i + 1)): process $(tail -1 "$WORK/process") s, in-process $(tail -1 "$WORK/in-process") s"
done
files=$(awk '$1 == "total" { print $2 }' "$WORK/out.txt")
process=$(median <"$WORK/process")
inside=$(median <"$WORK/in-process")
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v p="$process" -v q="$inside" -v n="$files" -v c="$CPUS" 'BEGIN {
  printf "cores %s, %d files: process %.3f s, in-process %.3f s, ratio %.3f, %.1f us a file\n",
         c, n, p, q, p / q, 1e6 * (p - q) / n }'
