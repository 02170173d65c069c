#!/bin/bash
# Builds tunlark and installs it as the systemd service "tunlark", which
# serves the panel on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target tunlark
exec ./build-release/tunlark install
