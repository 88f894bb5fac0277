#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Pelmora needs
# (--with-tests: and its tests; --with-bench: and the peers of the benchmark).
# Idempotent: packages already present are left alone. Run as root (or through sudo).
set -euo pipefail

build_packages=(
  build-essential cmake pkg-config git ccache ninja-build
  libboost1.81-all-dev libboost-url1.81-dev
  nlohmann-json3-dev libspdlog-dev libkainjow-mustache-dev
  libssl-dev libcrypt-dev libcurl4-openssl-dev libssh-dev
  libqrencode-dev  # the second factor's QR code, drawn as SVG on the server
  zlib1g-dev  # gzip of the API's answers
  libarchive-dev  # a remote folder downloaded as .tar.gz over SFTP
  libgtest-dev libgmock-dev
  nodejs npm  # the front end's terminal emulator comes from the npm registry
  dpkg-dev    # dpkg-shlibdeps: the Debian package's library dependencies
)
runtime_packages=(tmux sshpass openssh-client tar gzip util-linux login passwd bash
  openssl)  # the package's post-install makes the self-signed certificate
test_packages=(openssh-server python3 curl chromium
  clang-14 libclang-rt-14-dev  # libFuzzer harnesses in fuzz/
  systemd)  # systemd-analyze verifies the package's unit
test_packages+=(nginx)  # the page behind a reverse proxy under a sub-path (browser tests)
test_packages+=(clang-format-14)  # the format check, first stage of the tests
test_packages+=(clang-tidy-14)  # the static checks, second stage of the tests
test_packages+=(strace)  # a quiet terminal costs the service no system call (terminal tests)

# ttyd 1.7.7, the peer bench/run.sh measures beside Pelmora: its runtime libraries (its
# libwebsockets loads the libuv event loop as a plug-in). For the bench only, never the package's.
bench_packages=(libjson-c5 libuv1 libcap2 zlib1g libssl3 libwebsockets17 libwebsockets-evlib-uv)

wanted=("${build_packages[@]}" "${runtime_packages[@]}")
for option in "$@"; do
  case "$option" in
    --with-tests) wanted+=("${test_packages[@]}") ;;
    --with-bench) wanted+=("${bench_packages[@]}") ;;
    *) echo "unknown option $option (--with-tests, --with-bench)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Node.js and npm may come from outside Debian on some machines; accept any working pair.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || filtered+=("$package")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
