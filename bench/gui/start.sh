#!/usr/bin/env bash
# The window's first frame with its rows against the toolkit's floor, as bench_gui_start measures
# it: configures and builds the benchmark tree when it is missing (RelWithDebInfo, at most six
# jobs), prints the machine's load before and after, and runs ROUNDS interleaved rounds.
#   bench/gui/start.sh [ROUNDS] [BUILD_DIR]      as root; ROUNDS 12, BUILD_DIR build/bench
# For a before/after comparison run it in two clones and compare the "rows of … shown / floor's
# first frame" lines (min–median–max); only a quiet machine gives figures worth comparing.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-12}
build=${2:-build/bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVENDAL_BENCH=ON \
    -DKORVENDAL_TESTS=OFF > /dev/null
fi
cmake --build "$build" -j 6 --target bench_gui_start > /dev/null
echo "before: $(uptime)"
"$build/bench/gui/bench_gui_start" "$rounds"
echo "after: $(uptime)"
