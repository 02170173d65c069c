#!/bin/bash
# Installs what building and testing tunlark need, from Debian's packages.
set -euo pipefail

build_packages=(build-essential cmake ninja-build pkg-config libcpp-httplib-dev nlohmann-json3-dev
  libqrcodegencpp-dev libfmt-dev libpng-dev libssl-dev libsqlite3-dev libcrypt-dev libgtest-dev libgmock-dev
  libjs-chart.js zlib1g-dev libbrotli-dev)
# clang 16 is the first that compiles libstdc++ 12's std::expected; it runs the
# lock analysis, ThreadSanitizer and the fuzz targets (libFuzzer).
clang_packages=(clang-16 libclang-rt-16-dev)
host_packages=(wireguard-tools wireguard-go iptables iproute2 iputils-ping procps)
demo_packages=(socat python3 curl jq util-linux)
test_packages=(zbar-tools socat chromium fonts-noto-color-emoji curl jq python3 util-linux netcat-openbsd
  prometheus oathtool whois sqlite3)
bench_packages=(wrk hyperfine python3 curl util-linux)

wanted=("${build_packages[@]}")
case "${1:-build}" in
  build) wanted+=("${host_packages[@]}") ;;
  demo) wanted+=("${host_packages[@]}" "${demo_packages[@]}") ;;
  bench) wanted+=("${host_packages[@]}" "${bench_packages[@]}") ;;
  test)
    wanted+=("${host_packages[@]}" "${test_packages[@]}" "${clang_packages[@]}")
    # The browser tests need Node.js and npm; any working copy will do.
    command -v npm >/dev/null && command -v node >/dev/null || wanted+=(nodejs npm)
    ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
