#!/usr/bin/env bash
# Removes what scripts/install.sh put in place for the current user:
#
#   scripts/uninstall.sh [PREFIX] [--purge]
#     PREFIX   where the program was installed (default: ~/.local/share/veldra, or
#              $XDG_DATA_HOME/veldra)
#     --purge  also delete everything the program kept beside it (extensions, storage,
#              settings, logs, package cache) and the directory itself
#
# Without --purge the data stays in PREFIX, and installing again picks it up.
set -euo pipefail

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
prefix=""
purge=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --purge) purge=1 ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "uninstall: unknown option $1" >&2; exit 2 ;;
    *) [[ -z $prefix ]] || { echo "uninstall: one prefix only" >&2; exit 2; }; prefix=$1 ;;
  esac
  shift
done
prefix=${prefix:-$data_home/veldra}

if [[ -d $prefix ]]; then
  prefix=$(cd "$prefix" && pwd)
  # Only a directory that holds the program is removed whole.
  if [[ $purge -eq 1 && ! -e $prefix/veldra && ! -e $prefix/veldra-cli ]]; then
    echo "uninstall: $prefix holds no Veldra program; not purging it" >&2
    exit 1
  fi
  if [[ $purge -eq 1 ]]; then
    rm -rf -- "$prefix"
  else
    rm -f -- "$prefix/veldra" "$prefix/veldra-cli"
    rm -rf -- "$prefix/icons"
  fi
fi

rm -f -- "$data_home/icons/hicolor/scalable/apps/veldra.svg" \
  "$data_home/icons/hicolor/128x128/apps/veldra.png" \
  "$data_home/icons/hicolor/256x256/apps/veldra.png"
rm -f -- "$data_home/applications/veldra.desktop"
if command -v update-desktop-database >/dev/null && [[ -d $data_home/applications ]]; then
  update-desktop-database -q "$data_home/applications" || true
fi

# Drop the veldra: handler line only where it still names our menu entry.
list="$config_home/mimeapps.list"
if [[ -f $list ]] && grep -qx 'x-scheme-handler/veldra=veldra.desktop;\{0,1\}' "$list"; then
  grep -vx 'x-scheme-handler/veldra=veldra.desktop;\{0,1\}' "$list" >"$list.new" || true
  mv -f "$list.new" "$list"
fi

if [[ $purge -eq 1 ]]; then
  echo "uninstall: removed Veldra and its data"
else
  echo "uninstall: removed Veldra; its data is kept in $prefix"
fi
