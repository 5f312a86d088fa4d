#!/bin/bash
# Builds the libFuzzer targets (fuzz/CMakeLists.txt, with clang) and, for each
# one, replays its kept regression inputs (fuzz/regressions/<target>/) and then
# fuzzes it for SECONDS seconds (default 20) from its seed corpus
# (fuzz/corpus/<target>/). New inputs go to a scratch folder, so the corpus in
# the repository only changes by hand. A crash, leak, sanitizer report or
# broken check fails the run; its input is kept under the scratch folder, to
# be fixed and then copied to fuzz/regressions/<target>/.
#   fuzz/run.sh [SECONDS [TARGET...]]
# FUZZ_JOBS=N runs N targets at once (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=${FUZZ_JOBS:-1}

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

scratch=${FUZZ_SCRATCH:-$(mktemp -d -t nuvrakv-fuzz.XXXXXX)}
mkdir -p "$scratch"
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, work in $scratch"

# One target: the regressions, then the timed run. Its log is $scratch/<target>.log.
run_target() {
  local target=$1 binary="$build/$1" log="$scratch/$1.log"
  local regressions=(fuzz/regressions/"$target"/*)
  : >"$log"
  if [[ -e ${regressions[0]} ]] && ! "$binary" "${regressions[@]}" >>"$log" 2>&1; then
    echo "FAIL $target: a regression input fails again (see $log)"
    return 1
  fi
  mkdir -p "$scratch/$target/corpus"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$scratch/$target/" "$scratch/$target/corpus" "fuzz/corpus/$target" >>"$log" 2>&1; then
    echo "FAIL $target: $(grep -m1 -E 'ERROR|runtime error|^[a-z].*' "$log" | head -c 300)"
    echo "     input kept in $scratch/$target/, log in $log"
    return 1
  fi
  echo "ok   $target: $(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs," \
    "$(grep -E '^#[0-9]+.*DONE' "$log" | grep -o 'cov: [0-9]*' | tail -1)"
}

passed=0
failed=0
pids=()
wait_one() {
  if wait "${pids[0]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  pids=("${pids[@]:1}")
}
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  ((${#pids[@]} < jobs)) || wait_one
done
while ((${#pids[@]})); do wait_one; done

echo "fuzz: $passed passed, $failed failed"
((failed == 0))
