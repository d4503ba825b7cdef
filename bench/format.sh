#!/bin/sh
# The format engine against snprintf on the same values, in one run.
#   bench/format.sh [build directory] [count]
build="${1:-$(dirname "$0")/../build}"
exec "$build/bench/bench-format" "${2:-1000000}"
