#!/usr/bin/env bash
# Installs every build and test dependency of the agent from Debian 12 packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev
  libboost-system1.81-dev libboost-filesystem1.81-dev
  libboost-program-options1.81-dev libboost-serialization1.81-dev libboost-thread1.81-dev
  libboost-date-time1.81-dev
  libprotobuf-dev protobuf-compiler
  libssl-dev openssl libengine-gost-openssl
  libicu-dev libsqlite3-dev zlib1g-dev libc-ares-dev libpcre3-dev
  libbrotli-dev liblzma-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xz-utils lzma brotli gzip sqlite3 openssh-client openssh-sftp-server time
  python3 python3-protobuf python3-cryptography socat ncat binutils tzdata
  icu-devtools
  rhash rpm
  dnsmasq-base bind9-dnsutils idn2 iproute2 netbase tshark
  faketime strace
  clang-format
)

stamp=/var/lib/apt/periodic/.agent-deps-updated
if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mmin +720 2>/dev/null)" ]; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
