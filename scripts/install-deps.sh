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
# CI alone: the fuzz targets (clang and its libFuzzer runtime), ffmpeg, the
# heaviest oracle, and what the linux-arm64 binaries are built and tested
# with: the cross compiler, Debian's arm64 libpng, libdeflate and zlib through
# multiarch (the arm64 architecture is added for them), the arm64 C++ runtime
# the arm64 node executable needs, and qemu to run it. ISA-L for arm64 is
# unpacked, not installed (see arm64_isal below).
CI="clang libclang-rt-14-dev ffmpeg g++-aarch64-linux-gnu qemu-user-static libpng-dev:arm64 libdeflate-dev:arm64 zlib1g-dev:arm64 libstdc++6:arm64"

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

if [ "$(id -u)" = 0 ]; then
  sudo=
elif command -v sudo >/dev/null 2>&1; then
  sudo=sudo
else
  sudo=none
fi

# Debian's libisal2 and libisal-dev cannot be installed for two architectures
# at once: apt would remove the x64 ones to install the arm64 ones; nor can
# libzopfli-dev, which keeps libzopfli.a in /usr/lib for every architecture.
# So these arm64 packages are fetched with `apt-get download` and unpacked
# into .cache/arm64-isal of this checkout (or $PIXMILL_ARM64_ISAL), their
# libisal.pc pointed there; the cross build finds ISA-L through
# PKG_CONFIG_LIBDIR and libzopfli.a through PIXMILL_STATIC_LIBDIRS
# (scripts/prebuild.js, scripts/static-lib.js).
arm64_isal() {
  dir=${PIXMILL_ARM64_ISAL:-$(cd "${0%/*}/.." && pwd)/.cache/arm64-isal}
  [ -f "$dir/.unpacked" ] && [ -f "$dir/usr/lib/libzopfli.a" ] && return 0
  tmp=$(mktemp -d)
  if ! (cd "$tmp" && apt-get download -qq libisal2:arm64 libisal-dev:arm64 libzopfli-dev:arm64 2>/dev/null); then
    # The arm64 package lists are not there yet.
    if [ "$sudo" = none ]; then
      echo "install-deps.sh: run apt-get update as root, then this again" >&2
      exit 1
    fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    (cd "$tmp" && apt-get download -qq libisal2:arm64 libisal-dev:arm64 libzopfli-dev:arm64)
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  rm -rf "$tmp"
  sed -i "s|^prefix=.*|prefix=$dir/usr|" "$dir/usr/lib/aarch64-linux-gnu/pkgconfig/libisal.pc"
  : > "$dir/.unpacked"
  echo "install-deps.sh: ISA-L and zopfli for arm64 unpacked into $dir"
}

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
  [ "$tier" = ci ] && arm64_isal
  exit 0
fi

if [ "$sudo" = none ]; then
  echo "install-deps.sh: missing $missing; run this as root or install sudo, or run:" >&2
  echo "  apt-get update && apt-get install --no-install-recommends $missing" >&2
  exit 1
fi

echo "install-deps.sh: installing $missing"
case " $missing" in
  *:arm64*)
    case " $(dpkg --print-foreign-architectures | tr '\n' ' ') " in
      *" arm64 "*) ;;
      *) $sudo dpkg --add-architecture arm64 ;;
    esac ;;
esac
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086 # one word a package
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
[ "$tier" = ci ] && arm64_isal
exit 0
