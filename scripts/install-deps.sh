#!/bin/sh
# The system packages pixmill needs, in one place: installs on Debian or
# Ubuntu what is missing of them, and elsewhere prints the Fedora and macOS
# equivalents.
#
#   sh scripts/install-deps.sh           what a source build needs
#   sh scripts/install-deps.sh --test    and the test suite's oracles
#   sh scripts/install-deps.sh --ci      and what .ci/run needs as well
#   sh scripts/install-deps.sh --list    prints the packages (with the flags above), installs nothing
#
# apt-get runs only when something is missing: `apt-get update` once, then one
# `apt-get install`. Not root, it runs them through sudo where sudo exists.
set -eu

# A source build: libpng 1.6, libdeflate (the fast decoding path and the
# encoder) and ISA-L (the encoder's fastest deflater), found with pkg-config;
# zopfli (the optimiser's slowest, smallest deflater: Debian ships no
# pkg-config file for it, so it is linked as -lzopfli); node-gyp's toolchain.
BUILD="libpng-dev libdeflate-dev libisal-dev libzopfli-dev pkg-config g++ make python3"
# The tests' independent oracles (each test that needs one is skipped where it
# is missing) and the binutils the module tests read the symbol tables with.
TEST="pngcheck apngasm apngdis pngquant binutils"
# CI alone: the fuzz targets (clang and its libFuzzer runtime) and ffmpeg, the
# heaviest oracle.
CI="clang libclang-rt-14-dev ffmpeg"

FEDORA_BUILD="libpng-devel libdeflate-devel isa-l-devel zopfli-devel pkgconf-pkg-config gcc-c++ make python3"
FEDORA_TEST="pngcheck pngquant binutils"
FEDORA_CI="clang compiler-rt ffmpeg-free"
MACOS_BUILD="libpng libdeflate isa-l zopfli pkg-config python"
MACOS_TEST="pngcheck pngquant"
MACOS_CI="ffmpeg"

tier=build
list=no
for arg in "$@"; do
  case "$arg" in
    --test) [ "$tier" = ci ] || tier=test ;;
    --ci) tier=ci ;;
    --list) list=yes ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-deps.sh: unknown argument $arg (use --test, --ci or --list)" >&2; exit 2 ;;
  esac
done

case "$tier" in
  build) packages=$BUILD; fedora=$FEDORA_BUILD; macos=$MACOS_BUILD ;;
  test) packages="$BUILD $TEST"; fedora="$FEDORA_BUILD $FEDORA_TEST"; macos="$MACOS_BUILD $MACOS_TEST" ;;
  ci) packages="$BUILD $TEST $CI"; fedora="$FEDORA_BUILD $FEDORA_TEST $FEDORA_CI"; macos="$MACOS_BUILD $MACOS_TEST $MACOS_CI" ;;
esac

if [ "$list" = yes ]; then
  for pkg in $packages; do echo "$pkg"; done
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps.sh installs with apt-get on Debian and Ubuntu only. Elsewhere, install:"
  echo "  Fedora:  sudo dnf install $fedora"
  echo "  macOS:   xcode-select --install; brew install $macos"
  if [ "$tier" != build ]; then
    echo "  (apngasm and apngdis, where your system has no package for them, can stay out: the tests that use them are skipped.)"
  fi
  exit 0
fi

missing=
for pkg in $packages; do
  case "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" in
    *" installed") ;;
    *) missing="$missing $pkg" ;;
  esac
done
missing=${missing# }

if [ -z "$missing" ]; then
  echo "install-deps.sh: the $tier packages are installed."
  exit 0
fi

if [ "$(id -u)" = 0 ]; then
  sudo=
elif command -v sudo >/dev/null 2>&1; then
  sudo=sudo
else
  echo "install-deps.sh: missing $missing; run this as root or install sudo, or run:" >&2
  echo "  apt-get update && apt-get install --no-install-recommends $missing" >&2
  exit 1
fi

echo "install-deps.sh: installing $missing"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086 # one word a package
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
