#!/usr/bin/env bash
# Sets the machine up, builds every configuration and runs every test:
# Linux (optimised), Windows under wine, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer. Exits non-zero when any
# build or test fails; the last line sums up all test runs.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

jobs=$(nproc)
presets=(${TARNWICK_PRESETS:-linux-release windows asan tsan})
total_passed=0
total_failed=0
status=0
log_dir=build/test-logs
mkdir -p "$log_dir"

# Whole seconds on the monotonic clock: a step's time is a duration, which a
# change of the system time during the run must not bend (bash's SECONDS
# follows the system time).
seconds_now() { local up rest; read -r up rest </proc/uptime; echo "${up%.*}"; }

# Every build tree with its tests takes a few GiB; a full disk shows up as
# odd compiler and test failures, so say so first.
free_gib=$(df -Pk . | awk 'NR == 2 { print int($4 / 1048576) }')
echo "== disk: $free_gib GiB free"
[ "$free_gib" -ge 12 ] || echo "== disk: low; a full run needs about 12 GiB (build trees, images, ccache)"

run_preset() {
  local preset=$1
  local started
  started=$(seconds_now)
  echo "== $preset: configure and build"
  if ! cmake --preset "$preset" >"$log_dir/$preset-configure.log" 2>&1; then
    cat "$log_dir/$preset-configure.log"; return 1
  fi
  if ! cmake --build --preset "$preset" -j "$jobs" >"$log_dir/$preset-build.log" 2>&1; then
    tail -n 60 "$log_dir/$preset-build.log"; return 1
  fi
  if [ "$preset" = windows ]; then
    # The first wine start creates the prefix; do it once, not in every test.
    WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all wineboot --init >/dev/null 2>&1 || true
    # One wine server for the whole run: otherwise it quits a few seconds
    # after each step's last wine process, and the next step's tests, all
    # starting at once, race to start a new one (a host test under wine
    # once exited at once without a word).
    WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -p >/dev/null 2>&1 || true
    trap 'WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -k >/dev/null 2>&1 || true' EXIT
  fi
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log_dir/$preset-test.log" | grep -vE '^ +Start|Test +#[0-9]+: .* Passed'
  local rc=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log_dir/$preset-test.log" | tail -n 1)
  if [ -n "$summary" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
  fi
  echo "== $preset: $(( $(seconds_now) - started )) s"
  return "$rc"
}

for preset in "${presets[@]}"; do
  before=$total_failed
  if ! run_preset "$preset"; then
    status=1
    # A build that fails, or a run that failed without a summary, counts once.
    [ "$total_failed" -gt "$before" ] || total_failed=$((total_failed + 1))
  fi
  # On CI nothing later needs the sanitizer trees: free their space for the
  # benchmarks' images and the fuzz build.
  if [ -n "${CI:-}" ] && [[ $preset == asan || $preset == tsan ]]; then
    rm -rf "build/$preset"
  fi
done

# Counts a step that checks as a whole as one pass or one failure, by its
# status ($1); a failure shows the end of its logs (the rest).
tally() {
  local rc=$1
  shift
  if [ "$rc" -eq 0 ]; then
    total_passed=$((total_passed + 1))
    return
  fi
  tail -n 40 "$@" 2>/dev/null
  status=1
  total_failed=$((total_failed + 1))
}

# The Windows host under wine, read from Linux: a Linux-side test that
# needs both builds, so it runs once both exist.
if [[ " ${presets[*]} " == *" linux-release "* && " ${presets[*]} " == *" windows "* ]]; then
  echo "== windows host: the DLL in tarnwick-host.exe under wine, read with nbdcopy"
  ctest --test-dir build/linux-release -L wine --output-on-failure >"$log_dir/windows-host.log" 2>&1 &&
    ! grep -q "Skipped" "$log_dir/windows-host.log"
  tally $? "$log_dir/windows-host.log"
fi

# The clock runs: the clock tests of the Linux and Windows builds with the
# clocks a minute after boot and across the 32-bit millisecond tick wrap,
# each in a time namespace of its own, and a host read across the wrap.
# Each run counts once; without root or time namespaces it says it skipped.
clock_trees=()
[[ " ${presets[*]} " == *" linux-release "* ]] && clock_trees+=(--linux build/linux-release)
[[ " ${presets[*]} " == *" windows "* ]] && clock_trees+=(--windows build/windows)
if [ ${#clock_trees[@]} -gt 0 ]; then
  echo "== clock: the clock tests after boot and across the tick wrap"
  started=$(seconds_now)
  # Most of these tests wait on timers and peers, not the processor: at
  # least 4 at once, also on 2 cores (3.3 minutes there instead of 5.5).
  clock_jobs=$((jobs < 4 ? 4 : jobs))
  tests/clock/run "${clock_trees[@]}" --jobs "$clock_jobs" --logs "$log_dir/clock" >"$log_dir/clock.log" 2>&1
  rc=$?
  summary=$(grep -E '^clock runs: [0-9]+ passed, [0-9]+ failed' "$log_dir/clock.log" | tail -n 1)
  if [ "$rc" -eq 77 ]; then
    grep 'skipped' "$log_dir/clock.log"
  elif [ -n "$summary" ]; then
    grep -E '^== clock: ' "$log_dir/clock.log"
    total_passed=$((total_passed + $(sed -E 's/.* ([0-9]+) passed.*/\1/' <<<"$summary")))
    total_failed=$((total_failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$summary")))
    if [ "$rc" -ne 0 ]; then
      status=1
      echo "== clock: details in $log_dir/clock.log and $log_dir/clock/"
    fi
  else
    tally 1 "$log_dir/clock.log"
  fi
  echo "== clock: $(( $(seconds_now) - started )) s"
fi

if [[ " ${presets[*]} " == *" linux-release "* ]]; then
  # The benchmarks' short run: they must still run and read right.
  echo "== bench: quick run"
  bench/run --quick >"$log_dir/bench.log" 2>&1
  tally $? "$log_dir/bench.log"

  # The soak's short form: readers through NBD while the data server
  # misbehaves; every byte read right, no leak, memory in its bound.
  echo "== soak: 60 s form"
  bench/soak --ci >"$log_dir/soak.log" 2>&1
  tally $? "$log_dir/soak.log"

  # The fuzzers' short run (clang, ASan and UBSan): each target from its seed
  # corpus for TARNWICK_FUZZ_SECONDS (20) seconds; any finding fails the step.
  echo "== fuzz: configure, build and short run"
  started=$(seconds_now)
  cmake --preset fuzz >"$log_dir/fuzz-configure.log" 2>&1 &&
    cmake --build --preset fuzz -j "$jobs" >"$log_dir/fuzz-build.log" 2>&1 &&
    tests/fuzz/run --seconds "${TARNWICK_FUZZ_SECONDS:-20}" --json "$log_dir/fuzz.json" \
      >"$log_dir/fuzz.log" 2>&1
  tally $? "$log_dir/fuzz-configure.log" "$log_dir/fuzz-build.log" "$log_dir/fuzz.log"
  echo "== fuzz: $(( $(seconds_now) - started )) s"
fi

echo "tests: $total_passed passed, $total_failed failed"
exit "$status"
