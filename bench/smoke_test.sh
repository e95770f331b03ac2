#!/usr/bin/env bash
# The bench-smoke test: `bench/run --quick` with the programs of this build
# completes and leaves nothing (bench/run fails when its clean-up cannot
# remove something); its results folder is removed after.
# Usage: smoke_test.sh <build tree>
set -euo pipefail
results=$(mktemp -d "${TMPDIR:-/tmp}/mirn-bench-smoke.XXXXXX")
trap 'rm -rf "$results"' EXIT
bash "$(dirname "$0")/run" --quick --build "$1" --scratch "$results/scratch"
