#!/usr/bin/env bash
# Installs Veldra for the current user. The program keeps all its data (extensions,
# storage, settings, logs) beside its executable, so it goes into a directory the user can
# write, never into a system directory:
#
#   scripts/install.sh [PREFIX] [--build DIR]
#     PREFIX       where the program lives (default: ~/.local/share/veldra, or
#                  $XDG_DATA_HOME/veldra)
#     --build DIR  take the programs from DIR as they are (default: build, brought up to
#                  date first, the host page included, as scripts/build.sh does)
#
# It installs veldra, veldra-cli and veldra-market into PREFIX and links them into
# ~/.local/bin (their data root stays PREFIX: it follows the link to the real file). It
# refuses a build that embeds the placeholder page instead of the host page. It also
# installs the icons, a menu entry (~/.local/share/applications/veldra.desktop) that opens
# veldra: links, and makes the program the user's handler of veldra: links.
# Installing again replaces the programs and keeps the data beside them.
# scripts/uninstall.sh undoes it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
prefix=""
build="$repo/build"
build_given=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=${2:?--build needs a directory}; build_given=1; shift ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "install: unknown option $1" >&2; exit 2 ;;
    *) [[ -z $prefix ]] || { echo "install: one prefix only" >&2; exit 2; }; prefix=$1 ;;
  esac
  shift
done
prefix=${prefix:-$data_home/veldra}

# The path goes into the menu entry's command line: refuse what that cannot carry. (A "%"
# can be escaped there, but desktops that look for the program first do not unescape it.)
if [[ $prefix == *$'\n'* || $prefix == *$'\r'* || $prefix == *%* ]]; then
  echo "install: the prefix must not contain a line break or %" >&2
  exit 1
fi
mkdir -p "$prefix" 2>/dev/null || { echo "install: cannot create $prefix" >&2; exit 1; }
if [[ ! -w $prefix ]]; then
  echo "install: $prefix is not writable by $(id -un); choose a directory of your own" >&2
  exit 1
fi
prefix=$(cd "$prefix" && pwd)

if [[ $build_given -eq 0 ]]; then
  # What scripts/build.sh builds: the host page first, then the programs embedding it.
  "$repo/scripts/setup.sh"
  ui=$repo/ui-host
  if [[ ! -f $ui/dist/index.html ]] ||
    [[ -n $(find "$ui/src" "$ui/public" "$ui/index.html" "$ui/vite.config.js" "$ui/package-lock.json" \
      -newer "$ui/dist/index.html" -print -quit 2>/dev/null) ]]; then
    echo "install: building the host page"
    (cd "$ui" && npm run build --silent >/dev/null)
  fi
  [[ -f $build/build.ninja ]] ||
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
  echo "install: building the programs in $build"
  cmake --build "$build" -j2 --target veldra veldra-cli veldra-market
fi
for exe in veldra veldra-cli; do
  [[ -x $build/$exe ]] || { echo "install: $build/$exe is missing; build it first" >&2; exit 1; }
done
page=$(cat "$build/embedded-page.txt" 2>/dev/null || true)
if [[ $page != ui ]]; then
  echo "install: the veldra in $build embeds ${page:-an unknown} page, not the host page;" \
    "build ui-host first (scripts/build.sh), then install again" >&2
  exit 1
fi

# Programs: copied beside and renamed into place, so a running copy keeps its old file
# and an interrupted install never leaves half a program.
programs=(veldra veldra-cli)
[[ -x $build/veldra-market ]] && programs+=(veldra-market)
for exe in "${programs[@]}"; do
  cp "$build/$exe" "$prefix/.$exe.new"
  chmod 0755 "$prefix/.$exe.new"
  mv -f "$prefix/.$exe.new" "$prefix/$exe"
done

# Commands on PATH: links to the programs in the prefix. A file of the same name that is
# not a link is the user's own and stays.
bin=$HOME/.local/bin
mkdir -p "$bin"
linked=()
for exe in "${programs[@]}"; do
  if [[ -e $bin/$exe && ! -L $bin/$exe ]]; then
    echo "install: $bin/$exe exists and is not a link; left alone" >&2
    continue
  fi
  ln -sfn "$prefix/$exe" "$bin/$exe"
  linked+=("$exe")
done
mkdir -p "$prefix/icons"
cp "$repo/icons/veldra.svg" "$repo/icons/128x128.png" "$repo/icons/128x128@2x.png" "$prefix/icons/"

# Icons in the user's icon theme.
icons="$data_home/icons/hicolor"
install -D -m 0644 "$repo/icons/veldra.svg" "$icons/scalable/apps/veldra.svg"
install -D -m 0644 "$repo/icons/128x128.png" "$icons/128x128/apps/veldra.png"
install -D -m 0644 "$repo/icons/128x128@2x.png" "$icons/256x256/apps/veldra.png"
if command -v gtk-update-icon-cache >/dev/null && [[ -f $icons/index.theme ]]; then
  gtk-update-icon-cache -q -t "$icons" || true
fi

# One argument of a desktop entry's Exec line: in double quotes with ", `, $ and \
# escaped, then every \ doubled again for the file's own string escapes.
exec_quote() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s=${s//\\/\\\\}
  printf '"%s"' "$s"
}

apps="$data_home/applications"
mkdir -p "$apps"
desktop="$apps/veldra.desktop"
cat >"$desktop.new" <<EOF
[Desktop Entry]
Type=Application
Version=1.0
Name=Veldra
GenericName=Extension host
Comment=Desktop host shell for Quarn extensions
Exec=$(exec_quote "$prefix/veldra") %u
Icon=veldra
Terminal=false
Categories=Utility;
MimeType=x-scheme-handler/veldra;
StartupWMClass=veldra
EOF
mv -f "$desktop.new" "$desktop"
if command -v update-desktop-database >/dev/null; then update-desktop-database -q "$apps" || true; fi

# The user's handler of veldra: links. xdg-mime writes ~/.config/mimeapps.list; without
# it the same line is written directly.
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
if command -v xdg-mime >/dev/null; then
  XDG_DATA_HOME=$data_home XDG_CONFIG_HOME=$config_home xdg-mime default veldra.desktop x-scheme-handler/veldra
else
  mkdir -p "$config_home"
  list="$config_home/mimeapps.list"
  touch "$list"
  awk -v line="x-scheme-handler/veldra=veldra.desktop" '
    BEGIN { done = 0; in_defaults = 0 }
    /^\[/ {
      if (in_defaults && !done) { print line; done = 1 }
      in_defaults = ($0 == "[Default Applications]")
      print; next
    }
    in_defaults && /^x-scheme-handler\/veldra=/ { if (!done) { print line; done = 1 } next }
    { print }
    END {
      if (!done) {
        if (!in_defaults) print "[Default Applications]"
        print line
      }
    }' "$list" >"$list.new"
  mv -f "$list.new" "$list"
fi

echo "install: Veldra is in $prefix (its data stays there too): ${programs[*]}"
if ((${#linked[@]})); then
  echo "install: linked ${linked[*]} into $bin"
  case ":$PATH:" in *":$bin:"*) ;; *) echo "install: add $bin to PATH to run them by name" ;; esac
fi
echo "install: menu entry $desktop; veldra: links open $prefix/veldra"
