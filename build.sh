#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the phone and runs it or its tests.
#   ./build.sh run    install what is missing, build, start the phone
#   ./build.sh test   install what is missing, build (the benchmarks too, without running them), run every
#                     test (also under ASan+UBSan), then every fuzz target for 5 seconds
#   ./build.sh tsan   build with ThreadSanitizer and run the thread-heavy tests
#   ./build.sh bench  build and run the benchmarks
#   ./build.sh fuzz [SECONDS]  build the fuzz targets (clang, ASan+UBSan) and run each for SECONDS (60)
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-test}
jobs=$(nproc)

# Build and test dependencies, all from Debian.
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk2.0-dev libglib2.0-dev libx11-dev libxml2-dev libxml2-utils libssl-dev
  libgsm1-dev libspandsp-dev libspeexdsp-dev libspeex-dev libavcodec-dev libosip2-dev libcurl4-openssl-dev
  openssl python3 python3-cryptography locales faketime sox espeak-ng ffmpeg xvfb xauth xdotool x11-utils socat iproute2
  dnsmasq-base sip-tester tshark pulseaudio pulseaudio-utils libsox-fmt-oss stun-server codec2
  libjpeg62-turbo-dev libjpeg-turbo-progs kamailio baresip
  libglade2-dev imagemagick xmlstarlet nftables stun-client coturn
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() { # dir [cmake options...]
  local dir=$1; shift
  # Ninja schedules the few hundred compiles better than make; a tree configured
  # with another generator is started afresh.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Every fuzz target of build-fuzz/fuzzers.txt for $1 seconds, FENWA_FUZZ_JOBS (the
# number of processors unless set) at a time,
# each from its own corpus in build-fuzz/fuzz (the seeds copied in); a target
# that crashes keeps the input under build-fuzz/fuzz/crashes/<target>/.
run_fuzzers() {
  local seconds=$1 dir=build-fuzz/fuzz
  local parallel=${FENWA_FUZZ_JOBS:-$jobs}
  rm -rf "$dir/logs" "$dir/crashes"
  mkdir -p "$dir/logs" "$dir/crashes" "$dir/corpus" "$dir/home"
  local names=() name program dict seeds running=0
  while IFS=$'\t' read -r name program dict seeds; do
    [ -n "$name" ] || continue
    names+=("$name")
    mkdir -p "$dir/corpus/$name" "$dir/crashes/$name" "$dir/home/$name"
    # Seeds and inputs up to 20 kB: longer ones slow the slow decoders to a few runs a minute.
    for s in $seeds; do
      find "$s" -maxdepth 1 -type f -size -21k -exec cp -n -t "$dir/corpus/$name" {} +
    done
    local args=(-max_total_time="$seconds" -max_len=20480 -timeout=30 -rss_limit_mb=3072 -print_final_stats=1
                -artifact_prefix="$dir/crashes/$name/")
    [ "$dict" = "-" ] || args+=(-dict="$dict")
    if [ "$running" -ge "$parallel" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    (
      start=$(date +%s)
      status=0
      HOME="$PWD/$dir/home/$name" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$program" "${args[@]}" "$dir/corpus/$name" >"$dir/logs/$name.log" 2>&1 || status=$?
      echo "$status $(($(date +%s) - start))" >"$dir/logs/$name.status"
    ) &
    running=$((running + 1))
  done <build-fuzz/fuzzers.txt
  wait
  local crashed=() status elapsed execs
  printf '%-28s %12s %8s  %s\n' target runs seconds result
  for name in "${names[@]}"; do
    read -r status elapsed <"$dir/logs/$name.status" || { status=1; elapsed=0; }
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$name.log" | tail -1)
    if [ "$status" -eq 0 ]; then
      printf '%-28s %12s %8s  %s\n' "$name" "${execs:-?}" "$elapsed" ok
    else
      crashed+=("$name")
      printf '%-28s %12s %8s  %s\n' "$name" "${execs:-?}" "$elapsed" "FAILED (exit $status)"
    fi
  done
  if [ ${#crashed[@]} -gt 0 ]; then
    for name in "${crashed[@]}"; do
      echo "$name crashed; its log: $dir/logs/$name.log" >&2
      find "$dir/crashes/$name" -type f -printf '  input kept: %p\n' >&2
    done
    return 1
  fi
}

# Its own tree: clang with libFuzzer's coverage, AddressSanitizer and UndefinedBehaviorSanitizer;
# only the fuzz targets and what they link are built.
build_fuzzers() {
  cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DFENWA_FUZZ=ON -DFENWA_SANITIZE=address >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzzers
}

install_missing
case "$mode" in
  run)
    build build
    if [ -x build/app/fenwa ]; then
      # Without an OSS device, route the phone's OSS calls to a running sound server.
      # (padsp itself can't be used: its preload path does not expand on Debian 12.)
      if [ ! -e /dev/dsp ] && [ -z "${QOR_FAKE_OSS:-}" ] && command -v pactl >/dev/null &&
         pactl info >/dev/null 2>&1; then
        lib=$(ls /usr/lib/*/pulseaudio/libpulsedsp.so 2>/dev/null | head -1)
        if [ -n "$lib" ]; then
          exec env LD_PRELOAD="$lib${LD_PRELOAD:+ $LD_PRELOAD}" build/app/fenwa "${@:2}"
        fi
      fi
      [ -e /dev/dsp ] || [ -n "${QOR_FAKE_OSS:-}" ] || echo "No sound device was found; calls will have no audio."
      exec build/app/fenwa "${@:2}"
    fi
    echo "Built the libraries; the program fenwa is not there yet."
    ;;
  test)
    # The benchmarks are built (not run) beside the tests, so they cannot rot.
    # Both halves run whatever the first gave; the run ends non-zero after
    # reporting both.
    # Most test programs wait on peers, timers and real-time devices far more
    # than they compute: on a small machine more of them run at once than
    # there are processors (the real-time ones still run alone).
    test_jobs=$((jobs < 8 ? 8 : jobs))
    build build -DFENWA_BENCH=ON
    plain=0
    (cd build && ctest --output-on-failure -j "$test_jobs") || plain=$?
    asan=0
    build build-asan -DFENWA_SANITIZE=address
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$test_jobs") || asan=$?
    # Every fuzz target for a few seconds: what one finds at once from its seeds never lands.
    fuzz=0
    { build_fuzzers && run_fuzzers 5; } || fuzz=$?
    echo
    [ $plain -eq 0 ] && echo "Plain tests: passed" || echo "Plain tests: FAILED (see above)"
    [ $asan -eq 0 ] && echo "ASan+UBSan tests: passed" || echo "ASan+UBSan tests: FAILED (see above)"
    [ $fuzz -eq 0 ] && echo "Fuzz targets: nothing found" || echo "Fuzz targets: FAILED (see above)"
    [ $plain -eq 0 ] && [ $asan -eq 0 ] && [ $fuzz -eq 0 ]
    ;;
  tsan)
    build build-tsan -DFENWA_SANITIZE=thread
    # The GUI tests are left out: GTK and GLib are not instrumented, and forking tools from
    # their threads under the checker can stall. The real-time tests are left out too: the
    # checker slows every thread several times, so their deadlines say nothing there.
    # Reports inside the uninstrumented system libraries are suppressed (tools/tsan.supp
    # says why for each); the programs the tests start inherit the options.
    (cd build-tsan &&
      TSAN_OPTIONS="suppressions=$PWD/../tools/tsan.supp halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
      ctest --output-on-failure -j "$jobs" -L 'portability|foundation|net|settings|interfaces|app|nat' \
        -E 'portability_gui_test|app_program_test|realtime')
    ;;
  bench)
    build build-bench -DFENWA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
    # One failing benchmark is reported and the rest still run; the run then ends non-zero.
    failed=()
    for b in build-bench/bench/bench_*; do
      [ -f "$b" ] && [ -x "$b" ] || continue
      name=$(basename "$b")
      # The GUI benchmarks start an Xvfb of their own.
      if ! "$b"; then
        echo "Benchmark $name failed" >&2
        failed+=("$name")
      fi
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "Failed benchmarks: ${failed[*]}" >&2
      exit 1
    fi
    ;;
  fuzz)
    build_fuzzers
    run_fuzzers "${2:-60}"
    ;;
  *)
    echo "usage: $0 run|test|tsan|bench|fuzz [SECONDS]" >&2
    exit 2
    ;;
esac
