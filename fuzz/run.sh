#!/usr/bin/env bash
# Runs the libFuzzer programs of fuzz/ for a while each, at low priority.
#
#   fuzz/run.sh [-t SECONDS] [-j PARALLEL] [TARGET...]     (default: 600 s each, 1 at a time, all)
#
# Builds the "fuzz" preset (clang 16, installed with apt-get when missing) into build-fuzz/.
# Each target starts from its seed corpus fuzz/corpus/<target>/ and keeps what it learns in
# build-fuzz/work/<target>/ (not in the repository); crashes, leaks and timeouts go to
# build-fuzz/artifacts/<target>/, each a file to replay with build-fuzz/fuzz/fuzz_<target> FILE
# and, once fixed, to copy into fuzz/corpus/<target>/ as a regression case.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
SECONDS_EACH=600
PARALLEL=1
while getopts "t:j:" opt; do
    case $opt in
        t) SECONDS_EACH=$OPTARG ;;
        j) PARALLEL=$OPTARG ;;
        *) echo "usage: $0 [-t SECONDS] [-j PARALLEL] [TARGET...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

# libFuzzer needs clang: clang 16 (Debian 12's clang-16, with its runtime libclang-rt-16-dev for
# the fuzzer and sanitizer libraries; clang 14 cannot compile the project, see README.md). They
# are installed here, not by scripts/deps: CI only replays the corpora, with g++.
if ! command -v clang++-16 >/dev/null || [[ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]]; then
    echo "fuzz: needs clang++-16 and libclang-rt-16-dev; installing them with apt-get" >&2
    SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null || {
        $SUDO apt-get update -qq >/dev/null
        $SUDO apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
    } || {
        echo "fuzz: could not install clang-16 and libclang-rt-16-dev (apt-get install them)" >&2
        exit 1
    }
fi

BUILD=build-fuzz
cmake --preset fuzz >/dev/null
nice -n 10 cmake --build --preset fuzz -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
    for f in fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

run_one() {
    local t=$1 work=$BUILD/work/$1 artifacts=$BUILD/artifacts/$1
    mkdir -p "$work" "$artifacts"
    nice -n 10 "$BUILD/fuzz/fuzz_$t" "$work" "fuzz/corpus/$t" \
        -max_total_time="$SECONDS_EACH" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" >"$BUILD/work/$t.log" 2>&1
    local status=$?
    echo "fuzz: $t exited $status ($(grep -c '' "$BUILD/work/$t.log") log lines," \
        "$(ls "$artifacts" | wc -l) artifacts)"
    return "$status"
}

status=0
running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if ((running >= PARALLEL)); then
        wait -n || status=1
        running=$((running - 1))
    fi
done
while ((running > 0)); do
    wait -n || status=1
    running=$((running - 1))
done
exit "$status"
