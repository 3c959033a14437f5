#!/usr/bin/env bash
# Installs the Debian packages BrindleHub needs to build and run; with --tests also what the tests
# and the benchmarks need (run.sh installs the first list, test.sh and CI both).
# Idempotent: apt-get runs only when something is missing. Never installs nodejs/npm
# (the machine's own Node 20 is used).
set -euo pipefail

with_tests=0
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

packages=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkgconf git
  # runtime and HTTP
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libnghttp2-dev libcurl4-openssl-dev
  # data, crypto, formats
  libsqlite3-dev nlohmann-json3-dev libssl-dev libxxhash-dev libargon2-dev
  libvips-dev libjpeg-dev libwebp-dev libtag1-dev libmagic-dev libicu-dev libre2-dev libarchive-dev libzstd-dev
  libminiupnpc-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev libbrotli-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # the tools the program runs: video probes, transcodes and previews; web downloads
  ffmpeg yt-dlp
  # the add-ons' virtual environments (their packages come from the Python package index)
  python3 python3-venv python3-pip
)

test_packages=(
  # the window tests run under a virtual display and a small window manager, and drive the pointer
  # (a real drag and drop)
  xvfb xauth libxtst-dev openbox
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mpv chromium xxhash libvips-tools sqlite3 wrk nginx-light
  # the steady load beside the CI timings in bench/results/ci-and-build.md
  stress-ng
  # reads the QR codes the page draws, from screenshots
  zbar-tools
  python3-fastapi python3-uvicorn python3-httpx python3-pytest
  # wheel for the loopback package index of the studio set-up tests (pip and setuptools come with python3-pip)
  python3-wheel-whl
  # what the auto-tagger and age-detector sidecars run on in tests (python3-onnx builds their test model)
  python3-numpy python3-pil python3-opencv opencv-data python3-onnx
  # what the cast sidecar runs on in tests (Chromecast control; the DLNA client is our own on aiohttp)
  python3-pychromecast python3-aiohttp
  # the creation add-on's backend socket client, and its tests' stand-in backend (aiohttp, Pillow)
  python3-websockets
  # network set-up inside the namespaces the online tests make (ip)
  iproute2
)
if [ "$with_tests" = 1 ]; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# Check again: apt-get can succeed while leaving a package out.
still=()
for p in "${missing[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || still+=("$p")
done
if [ "${#still[@]}" -ne 0 ]; then
  echo "install-deps: FAILED to install: ${still[*]}" >&2
  exit 1
fi
echo "install-deps: done"
