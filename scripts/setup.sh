#!/usr/bin/env bash
# Installs what the build and the tests need, only when it is missing.
# Idempotent and quiet when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git zip unzip
  libwebkit2gtk-4.1-dev libgtk-3-dev zlib1g-dev libcurl4-openssl-dev nlohmann-json3-dev
  libbrotli-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libdbusmenu-glib-dev libcpp-httplib-dev libcli11-dev libssl-dev openssl curl
  xvfb xauth openbox dbus-x11 webkit2gtk-driver fonts-dejavu-core chromium libglib2.0-bin libx11-dev x11-utils
  nodejs npm
  clang-19 libclang-rt-19-dev
  x11-utils imagemagick xdg-utils
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 googletest
)

# One query for all of them (the script runs at every build and test command).
installed=" $(dpkg-query -W -f='${Package}:${Status}\n' "${APT_PACKAGES[@]}" 2>/dev/null |
  sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
missing=()
for p in "${APT_PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done
# nodejs/npm may come from elsewhere than Debian's packages: a working npm is enough.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Page dependencies (the host UI, the window tests and the author's kit), from the lock files.
for dir in ui-host tests/e2e kit; do
  if [[ -f "$dir/package-lock.json" ]]; then
    stamp="$dir/node_modules/.veldra-lock"
    if [[ ! -f "$stamp" ]] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      echo "setup: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --no-update-notifier --loglevel=error >/dev/null)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
