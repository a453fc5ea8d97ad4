#!/usr/bin/env bash
# Line coverage that the corpora of the fuzz targets reach in the code each target is for: the
# targets are built with clang's source-based coverage (build-fuzz-cov/) and run once over the
# seeds and over what fuzz/run.sh found (build-fuzz/corpus/<target>), then llvm-cov reports.
#
#   fuzz/coverage.sh [target...]      COVERAGE_DIR=build-fuzz-cov FUZZ_DIR=build-fuzz
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${COVERAGE_DIR:-build-fuzz-cov}
found=$root/${FUZZ_DIR:-build-fuzz}/corpus

# The sources each target is meant to cover.
declare -A sources=(
  [json_canonical]="platform/json"
  [node_document]="tessaran_utils/bTreeHandling/nodeContainer.cpp tessaran_utils/bTreeHandling/revisionList.cpp tessaran_utils/bTreeHandling/metaData.cpp"
  [http_request]="platform/http/detail/request_parser.cpp platform/http/header.cpp platform/http/request.cpp"
  [url]="platform/text/url.cpp"
  [settings]="utils/configMap/configMap.cpp"
  [rfc3339]="platform/text/rfc3339.cpp"
  [flag]="platform/flag/flag.cpp"
  [number]="platform/text/number.cpp"
)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json_canonical node_document http_request url settings rfc3339 flag number)

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTESSARAN_FUZZ=ON -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >/dev/null

for target in "${targets[@]}"; do
  profiles=$build/profiles/$target
  rm -rf "$profiles" && mkdir -p "$profiles"
  corpora=("$root/fuzz/corpus/$target")
  [ -d "$found/$target" ] && corpora+=("$found/$target")
  LLVM_PROFILE_FILE="$profiles/%p.profraw" "$build/fuzz/fuzz_$target" -runs=0 "${corpora[@]}" \
    >"$profiles/run.log" 2>&1
  llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
  read -r -a paths <<<"${sources[$target]}"
  total=$(cd "$root" && llvm-cov report "$build/fuzz/fuzz_$target" \
    -instr-profile="$profiles/merged.profdata" "${paths[@]}" | awk '/^TOTAL/ {print $(NF-3)}')
  echo "coverage: $target: lines $total of ${sources[$target]}"
done
