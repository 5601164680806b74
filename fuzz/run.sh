#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 in build/fuzz and runs each for a
# bounded time (FUZZ_SECONDS, default 60) from a seed corpus of valid
# artifacts and the minimised corpus kept in fuzz/corpus/<target>/ (read
# only); new units go to build/fuzz/corpus/<target>/. FUZZ_TARGETS (names
# separated by spaces) runs only those targets. Crashes are written to
# build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/fuzz
SECONDS_PER_TARGET="${FUZZ_SECONDS:-60}"
SANITIZE="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$BUILD" -G Ninja -DKOVA_BUILD_PYTHON=OFF -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_FUZZERS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_C_FLAGS="$SANITIZE" -DCMAKE_CXX_FLAGS="$SANITIZE" >/dev/null
cmake --build "$BUILD" -j2 --target kova_fuzz_decode_bcs2 kova_fuzz_validate_bcs2_file kova_fuzz_seeds \
  kova_fuzz_canonical_parse kova_fuzz_semantic_seeds kova_fuzz_snapshot_catalog kova_fuzz_decision_log \
  kova_fuzz_training_json kova_fuzz_semantic_content_id kova_fuzz_store_open_bytes kova_fuzz_training_seeds

rm -rf "$BUILD/seeds"
mkdir -p "$BUILD/seeds" "$BUILD/artifacts"
"$BUILD/fuzz/kova_fuzz_seeds" "$BUILD/seeds"
rm -rf "$BUILD/semantic-seeds"
mkdir -p "$BUILD/semantic-seeds"
"$BUILD/fuzz/kova_fuzz_semantic_seeds" "$BUILD/semantic-seeds"
rm -rf "$BUILD/training-seeds"
mkdir -p "$BUILD/training-seeds"/{store,catalog,decision_log,json,semantic}
"$BUILD/fuzz/kova_fuzz_training_seeds" "$BUILD/training-seeds"

status=0
run_target() {
  local target=$1 seeds=$2 max_len=$3
  if [[ -n "${FUZZ_TARGETS:-}" && " $FUZZ_TARGETS " != *" $target "* ]]; then return 0; fi
  local corpus="$BUILD/corpus/$target" kept="fuzz/corpus/$target"
  mkdir -p "$corpus"
  local inputs=("$corpus" "$seeds")
  [[ -d "$kept" ]] && inputs+=("$kept")
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s"
  "$BUILD/fuzz/kova_fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 -max_len="$max_len" \
    -artifact_prefix="$BUILD/artifacts/$target-" "${inputs[@]}" 2>&1 | tail -n 25 || status=1
}
run_target decode_bcs2 "$BUILD/seeds" 4096
run_target validate_bcs2_file "$BUILD/seeds" 4096
run_target canonical_parse "$BUILD/semantic-seeds" 32768
run_target snapshot_catalog "$BUILD/training-seeds/catalog" 32768
run_target decision_log "$BUILD/training-seeds/decision_log" 8192
run_target training_json "$BUILD/training-seeds/json" 32768
run_target semantic_content_id "$BUILD/training-seeds/semantic" 32768
run_target store_open_bytes "$BUILD/training-seeds/store" 32768
exit $status
