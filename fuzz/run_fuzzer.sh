# SPDX-License-Identifier: MIT
# Runs one fuzz target for a bounded time from its seeds; findings land in WORK_DIR/artifacts.
# Usage: run_fuzzer.sh FUZZER SECONDS WORK_DIR SEED_DIR [LIBFUZZER_OPTION...]
set -eu
fuzzer=$1 seconds=$2 work=$3 seeds=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
