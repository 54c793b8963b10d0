#!/usr/bin/env bash
# What the server holds for nodes that take nothing and ask for everything
# (bench/link_memory.cc): a queued record, a station with both queues full,
# an open job, and the worst case of 255 stations with 256 open jobs each.
# Figures, not targets: the README's "What the link guarantees" states them.
#
#   bash bench/link_memory.sh [STATIONS]   (environment: BUILD_DIR=build-bench)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

bench_build link_memory
"$bin/link_memory" "${1:-32}"
