#!/usr/bin/env bash
# Installs the Debian packages that building and testing kor_nvapi need and a
# fresh Debian 12 machine lacks. Idempotent; asks apt only when something is
# missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-14 binutils pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libedit-dev zlib1g-dev liblzma-dev libzstd-dev python3 libxml2-utils librsvg2-bin
  openssl osslsigncode xz-utils zstd libz-mingw-w64-dev
  libclang-rt-14-dev libfuzzer-14-dev valgrind time
  g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
  clang-19 lld-19 llvm-19 python3-pefile python3-jsonschema npm diffoscope-minimal mmdebstrap
)
[ "$#" -gt 0 ] && packages=("$@")

# Signing is written for the osslsigncode that Debian 12 itself ships (2.5);
# a newer one (a backport) is replaced by it, so that the tests run what the
# release is signed with.
signer_version=2.5

missing=()
for package in "${packages[@]}"; do
  if [ "$package" = osslsigncode ]; then
    version=$(dpkg-query -W -f='${Status} ${Version}' osslsigncode 2>/dev/null || true)
    case $version in
      "install ok installed $signer_version"-*) ;;
      *) missing+=("osslsigncode=$signer_version-*") ;;
    esac
    continue
  fi
  # npm fetches the bill of materials' schemas; another installation of it
  # (Node.js' own packages) serves as well.
  if [ "$package" = npm ] && command -v npm >/dev/null 2>&1; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --allow-downgrades "${missing[@]}"
