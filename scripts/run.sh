#!/bin/bash
# Builds tunlark and runs the panel on port 8080. Where systemd is the init
# system, it installs and starts the systemd service "tunlark". Elsewhere (a
# container, WSL, many CI hosts) it installs all the same, and then runs the
# panel in the foreground of this terminal until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target tunlark

# How systemd itself tells whether it is running as the init system.
if [ -d /run/systemd/system ]; then
  exec ./build-release/tunlark install
fi

# Without systemd the installer stops at its start step, with everything
# else in place. Anything that stops it earlier is a real failure.
status=0
./build-release/tunlark install || status=$?
if [ ! -f /etc/systemd/system/tunlark.service ] || [ ! -x /opt/tunlark/tunlark ]; then
  exit "$status"
fi
echo "▶️  systemd не запущен: панель работает в этом терминале, остановить — Ctrl-C"
exec /opt/tunlark/tunlark start
