#!/usr/bin/env bash
# Builds the module and the host simulator, then runs the simulator's demo:
# a whole session of the module as the QORA host would drive it. Arguments go
# to qora-host (--json, --stable-times, --timeline FILE.svg, ...).
#
# The build writes to standard error only, so that standard output carries
# the demo alone (with --json: only JSON lines).
set -euo pipefail
cd "$(dirname "$0")/.."
{
  bash scripts/deps.sh cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev googletest \
    libcli11-dev nlohmann-json3-dev libedit-dev zlib1g-dev liblzma-dev libzstd-dev python3
  cmake --preset default >/dev/null
  cmake --build --preset default --target qora-host kor_nvapi
} >&2
exec build/default/tools/qora-host/qora-host demo "$@"
