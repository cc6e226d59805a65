#!/usr/bin/env bash
# Removes what scripts/install.sh put in place for the current user:
#
#   scripts/uninstall.sh [PREFIX] [--purge]
#     PREFIX   where the program was installed (default: ~/.local/share/veldra, or
#              $XDG_DATA_HOME/veldra)
#     --purge  also delete everything the program kept beside it (extensions, storage,
#              settings, logs, package cache) and the directory itself; after a plain
#              uninstall, only when the directory holds nothing but Veldra's data
#
# Without --purge the data stays in PREFIX, and installing again picks it up. It reports
# what it removed; when it finds nothing of an install it says so and exits 1.
set -euo pipefail

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
prefix=""
purge=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --purge) purge=1 ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "uninstall: unknown option $1" >&2; exit 2 ;;
    *) [[ -z $prefix ]] || { echo "uninstall: one prefix only" >&2; exit 2; }; prefix=$1 ;;
  esac
  shift
done
prefix=${prefix:-$data_home/veldra}

removed=()
# rm_file <what> <path>: removes one file (or link) and records it when it was there.
rm_file() {
  if [[ -e $2 || -L $2 ]]; then
    rm -f -- "$2"
    removed+=("$1")
  fi
}

programs=(veldra veldra-cli veldra-market)
# What a prefix of ours holds at its top: the programs (and their copies on the way in),
# their icons, and what the program keeps beside itself.
ours() {
  case $1 in
    veldra | veldra-cli | veldra-market | .veldra.new | .veldra-cli.new | .veldra-market.new) return 0 ;;
    icons | logs | storages | extensions | caches | crash) return 0 ;;
    *) return 1 ;;
  esac
}
if [[ -d $prefix ]]; then
  prefix=$(cd "$prefix" && pwd)
  # Only a directory that holds the program, or only the data a plain uninstall left
  # behind, is removed whole; anything else in it means it is not (only) ours.
  if [[ $purge -eq 1 && ! -e $prefix/veldra && ! -e $prefix/veldra-cli ]]; then
    foreign=""
    data=0
    shopt -s dotglob nullglob
    for entry in "$prefix"/*; do
      name=${entry##*/}
      if ! ours "$name"; then
        foreign=$name
        break
      fi
      [[ $name == storages || $name == logs || $name == extensions ]] && data=1
    done
    shopt -u dotglob nullglob
    if [[ -n $foreign ]]; then
      echo "uninstall: $prefix holds no Veldra program and holds $foreign, which is not Veldra's; not purging it" >&2
      exit 1
    fi
    if [[ $data -eq 0 ]]; then
      echo "uninstall: $prefix holds no Veldra program and no Veldra data; not purging it" >&2
      exit 1
    fi
  fi
fi

# Links on PATH: only those pointing at this prefix's programs.
bin=$HOME/.local/bin
for exe in "${programs[@]}"; do
  if [[ -L $bin/$exe && $(readlink "$bin/$exe") == "$prefix/$exe" ]]; then
    rm -f -- "$bin/$exe"
    removed+=("link $bin/$exe")
  fi
done

if [[ -d $prefix ]]; then
  if [[ $purge -eq 1 ]]; then
    rm -rf -- "$prefix"
    removed+=("$prefix with its data")
  else
    for exe in "${programs[@]}"; do rm_file "$prefix/$exe" "$prefix/$exe"; done
    if [[ -d $prefix/icons ]]; then
      rm -rf -- "$prefix/icons"
      removed+=("$prefix/icons")
    fi
  fi
fi

for icon in scalable/apps/veldra.svg 128x128/apps/veldra.png 256x256/apps/veldra.png; do
  rm_file "icon $icon" "$data_home/icons/hicolor/$icon"
done
rm_file "menu entry $data_home/applications/veldra.desktop" "$data_home/applications/veldra.desktop"
if command -v update-desktop-database >/dev/null && [[ -d $data_home/applications ]]; then
  update-desktop-database -q "$data_home/applications" || true
fi

# Drop the veldra: handler line only where it still names our menu entry.
list="$config_home/mimeapps.list"
if [[ -f $list ]] && grep -qx 'x-scheme-handler/veldra=veldra.desktop;\{0,1\}' "$list"; then
  grep -vx 'x-scheme-handler/veldra=veldra.desktop;\{0,1\}' "$list" >"$list.new" || true
  mv -f "$list.new" "$list"
  removed+=("veldra: link handler in $list")
fi

if ((${#removed[@]} == 0)); then
  echo "uninstall: nothing of Veldra found (prefix $prefix); nothing removed" >&2
  exit 1
fi
for what in "${removed[@]}"; do echo "uninstall: removed $what"; done
if [[ $purge -eq 0 && -d $prefix ]]; then
  echo "uninstall: the data is kept in $prefix"
fi
