#!/usr/bin/env bash
# Runs every libFuzzer target of a VORLANE_FUZZ build for a bounded time, a few at once, and
# prints PASS or FAIL per target. The corpora grow across runs in BUILD/corpus/; a crash leaves
# its input in BUILD/artifacts/ and fails the run: turn it into a unit test beside the code.
#
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [PARALLEL]
set -euo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS] [PARALLEL]}
secs=${2:-${FUZZ_SECONDS:-60}}
parallel=${3:-${FUZZ_PARALLEL:-4}}
build=$(cd "$build" && pwd)
mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"
# Readable stacks in the logs when a symbolizer is installed (any version reads clang 16's output).
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
done
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=()
for t in "$build"/fuzz/*_fuzz; do
  [[ -x $t ]] && targets+=("$(basename "$t")")
done
[[ ${#targets[@]} -gt 0 ]] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }

# Inputs of at most this many bytes; the highlighter and guesser get room for a page of code.
max_len() {
  case $1 in
    highlight_fuzz | guess_fuzz | multipart_fuzz | json_decoder_fuzz) echo 8192 ;;
    markdown_fuzz | ansi_fuzz) echo 8192 ;;
    *) echo 512 ;;
  esac
}

run_one() {
  local name=$1
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # -timeout: an input that takes longer counts as a hang; -rss_limit_mb bounds memory.
  if "$build/fuzz/$name" "$corpus" -max_total_time="$secs" -max_len="$(max_len "$name")" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" >"$build/logs/$name.log" 2>&1; then
    local runs
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" |
      grep -o '[0-9]*$' || echo '?')
    echo "PASS  $name  $runs runs in ${secs} s, corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "FAIL  $name  see $build/logs/$name.log; reproducer:" \
      "$(ls -t "$build/artifacts/$name-"* 2>/dev/null | head -1)"
    return 1
  fi
}
export -f run_one max_len
export build secs

echo "fuzzing ${#targets[@]} targets for ${secs} s each, ${parallel} at a time"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}' || status=1
[[ $status -eq 0 ]] && echo "fuzz: all ${#targets[@]} targets passed" || echo "fuzz: failures above"
exit $status
