#!/usr/bin/env bash
# Builds the module and the host simulator, then runs the simulator's demo:
# a whole session of the module as the QORA host would drive it. Arguments go
# to qora-host (--json, --stable-times, --timeline FILE.svg, ...).
#
# The build is the demo preset's (build/demo, no tests), so it needs only the
# packages below and leaves the test build in build/default alone. It writes
# to standard error only, so that standard output carries the demo alone
# (with --json: only JSON lines).
set -euo pipefail
cd "$(dirname "$0")/.."
{
  bash scripts/deps.sh cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev libedit-dev \
    zlib1g-dev liblzma-dev libzstd-dev
  cmake --preset demo
  cmake --build --preset demo
} >&2
exec build/demo/tools/qora-host/qora-host demo "$@"
