#!/bin/sh
# Runs the fuzz targets, all at once, each with its own log.
#
#   fuzz/run.sh brief BUILD SECONDS TARGET...
#       Replays fuzz/regressions/<target>/ and the seeds in fuzz/corpus/<target>/,
#       then fuzzes each target SECONDS seconds from a scratch copy of its seeds
#       (fixed random seed). Writes nothing into the repository.
#   fuzz/run.sh long BUILD SECONDS TARGET...
#       Fuzzes each target SECONDS seconds; the corpus it grows stays in
#       BUILD/corpus/<target>/ for the next run, the seeds are read as well.
#
# Crashes, sanitizer reports, broken invariants and hangs end a target's run; its
# input is saved in BUILD/artifacts/<target>/ and the run fails. Extra libFuzzer
# flags come from FUZZ_FLAGS.
set -u
mode=$1 build=$2 seconds=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
mkdir -p "$build/logs"

# Reports go to the log with symbols; an UndefinedBehaviorSanitizer report is
# fatal (the build says -fno-sanitize-recover, this says it again for the stack).
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

# Limits per input: the targets keep memory and time bounded; a single input
# that runs 10 s is a hang.
common="-max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1"

inputs() {  # the files of a directory, none of them hidden
    [ -d "$1" ] && find "$1" -maxdepth 1 -type f ! -name '.*' | sort
}

run_one() {
    t=$1
    bin="$build/$t"
    log="$build/logs/$t.$mode.log"
    art="$build/artifacts/$t"
    seeds="$here/corpus/$t"
    mkdir -p "$art"
    : >"$log"
    if [ ! -x "$bin" ]; then
        echo "$t: not built ($bin)" >"$log"
        return 1
    fi
    if [ "$mode" = brief ]; then
        replay=$( { inputs "$here/regressions/$t"; inputs "$seeds"; } )
        if [ -n "$replay" ]; then
            # shellcheck disable=SC2086
            "$bin" $common -artifact_prefix="$art/" $replay >>"$log" 2>&1 || return 1
        fi
        work=$(mktemp -d "${TMPDIR:-/tmp}/ktv32-fuzz-corpus.XXXXXX")
        # shellcheck disable=SC2086
        "$bin" $common -seed=1 -max_total_time="$seconds" -artifact_prefix="$art/" ${FUZZ_FLAGS:-} \
            "$work" "$seeds" >>"$log" 2>&1
        rc=$?
        rm -rf "$work"
        return $rc
    fi
    work="$build/corpus/$t"
    mkdir -p "$work"
    # shellcheck disable=SC2086
    "$bin" $common -max_total_time="$seconds" -artifact_prefix="$art/" ${FUZZ_FLAGS:-} "$work" "$seeds" \
        >>"$log" 2>&1
}

summary() {
    t=$1 rc=$2
    log="$build/logs/$t.$mode.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    done_line=$(grep -a 'DONE  *cov:' "$log" | tail -1)
    cov=$(echo "$done_line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    corp=$(echo "$done_line" | sed -n 's/.*corp: \([0-9]*\)\/.*/\1/p')
    if [ -z "$runs" ]; then
        # -fork prints no final statistics: its last progress line has them.
        last=$(grep -a -E '^#[0-9]+: cov: ' "$log" | tail -1)
        runs=$(echo "$last" | sed -n 's/^#\([0-9]*\):.*/\1/p')
        rate=$(echo "$last" | sed -n 's/.*exec\/s \([0-9]*\).*/\1/p')
        cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
        corp=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\).*/\1/p')
    fi
    # With -ignore_crashes a run goes on and ends well: its new inputs tell.
    new=$(find "$build/artifacts/$t" -type f -newer "$build/logs/.start.$mode" 2>/dev/null | wc -l)
    [ "$new" -gt 0 ] && [ "$rc" = 0 ] && rc=1 && echo "  $t: $new new input(s) in $build/artifacts/$t/:" \
        && find "$build/artifacts/$t" -type f -newer "$build/logs/.start.$mode" | sed 's/^/      /'
    if [ "$rc" = 0 ]; then
        echo "  $t: ok, ${runs:-?} runs, ${rate:-?} exec/s, coverage ${cov:-?}, corpus ${corp:-?}"
    else
        echo "  $t: FAILED (see $log)"
        grep -a -m1 -E 'INVARIANT BROKEN|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|SUMMARY' "$log" \
            | sed 's/^/      /'
        grep -a -E '^(artifact_prefix|Test unit written to)' "$log" | sed 's/^/      /'
        # A replayed input that fails is named by the last line before its report.
        if [ "$mode" = brief ] && ! grep -a -q '^Test unit written to' "$log"; then
            grep -a '^Running: ' "$log" | tail -1 | sed 's/^/      /'
        fi
    fi
    [ "$rc" = 0 ]
}

start=$(date +%s)
touch "$build/logs/.start.$mode"
pids=""
for t in "$@"; do
    ( run_one "$t"; echo $? >"$build/logs/$t.$mode.rc" ) &
    pids="$pids $!"
done
# shellcheck disable=SC2086
wait $pids
failed=0
echo "fuzz ($mode, ${seconds}s each):"
for t in "$@"; do
    rc=$(cat "$build/logs/$t.$mode.rc" 2>/dev/null || echo 1)
    summary "$t" "$rc" || failed=1
done
echo "  wall time $(($(date +%s) - start)) s"
exit $failed
