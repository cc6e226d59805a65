#!/usr/bin/env bash
# Tests of the per-user install and uninstall scripts.
# Usage: install_script_test.sh <repo> [<build dir>]: with a build dir that holds the
# programs, they are installed from it and run through their links too.
set -uo pipefail
repo=$(cd "${1:?repository root}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

# A build directory whose "programs" write their arguments, one a line, to args.txt
# beside themselves and say which build they come from.
fake_build() {  # fake_build <dir> <label>
  mkdir -p "$1"
  printf '#!/bin/sh\n# %s\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "$(dirname "$0")/args.txt"\n' "$2" \
    >"$1/veldra"
  cp "$1/veldra" "$1/veldra-cli"
  cp "$1/veldra" "$1/veldra-market"
  chmod +x "$1/veldra" "$1/veldra-cli" "$1/veldra-market"
  echo ui >"$1/embedded-page.txt"
}

# Each case gets a home of its own, with the XDG variables unset so the defaults apply.
new_home() {
  home=$(mktemp -d "$work/home-XXXXXX")
}
as_user() { env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_DATA_DIRS HOME="$home" "$@"; }

# Opens a link the way a desktop does and waits for the recorder's file.
open_link() {  # open_link <installed dir> <link>
  rm -f "$1/args.txt"
  as_user gio open "$2" >/dev/null 2>&1 || return 1
  for _ in $(seq 50); do [[ -s $1/args.txt ]] && return 0; sleep 0.1; done
  return 1
}

fake_build "$work/b1" build-one
fake_build "$work/b2" build-two

# --- default prefix: files, menu entry, scheme handler, and a link really opening it ---
new_home
as_user "$repo/scripts/install.sh" --build "$work/b1" >/dev/null
prefix=$home/.local/share/veldra
desktop=$home/.local/share/applications/veldra.desktop
check "programs installed" test -x "$prefix/veldra" -a -x "$prefix/veldra-cli" -a -x "$prefix/veldra-market"
for exe in veldra veldra-cli veldra-market; do
  check "$exe linked on PATH" test "$(readlink "$home/.local/bin/$exe")" = "$prefix/$exe"
done
for icon in scalable/apps/veldra.svg 128x128/apps/veldra.png 256x256/apps/veldra.png; do
  check "icon $icon" test -s "$home/.local/share/icons/hicolor/$icon"
done
check "menu entry names the scheme" grep -qx 'MimeType=x-scheme-handler/veldra;' "$desktop"
check "menu entry starts the installed program with the link" \
  grep -qxF "Exec=\"$prefix/veldra\" %u" "$desktop"
check "scheme handler registered" \
  test "$(as_user xdg-mime query default x-scheme-handler/veldra)" = veldra.desktop
check "a veldra: link starts the program" open_link "$prefix" 'veldra://open?x=1'
check "with the link as its one argument" test "$(cat "$prefix/args.txt")" = 'veldra://open?x=1'

# --- installing again: new programs, data beside them kept ---
mkdir -p "$prefix/storages/demo" "$prefix/extensions/demo"
echo kept >"$prefix/storages/demo/state.json"
echo '{}' >"$prefix/extensions/demo/meta.json"
as_user "$repo/scripts/install.sh" --build "$work/b2" >/dev/null
check "second install replaced the program" grep -q build-two "$prefix/veldra"
check "second install kept the storage" test "$(cat "$prefix/storages/demo/state.json")" = kept
check "second install kept the extensions" test -f "$prefix/extensions/demo/meta.json"
check "one menu entry" test "$(ls "$home/.local/share/applications" | grep -c '\.desktop$')" = 1
check "one handler line" test "$(grep -c '^x-scheme-handler/veldra=' "$home/.config/mimeapps.list")" = 1

# --- uninstall keeps the data and says what it removed; --purge removes it ---
out=$(as_user "$repo/scripts/uninstall.sh")
check "uninstall reports the program" grep -qxF "uninstall: removed $prefix/veldra" <<<"$out"
check "uninstall reports the link" grep -qxF "uninstall: removed link $home/.local/bin/veldra-cli" <<<"$out"
check "uninstall removed the links" test ! -L "$home/.local/bin/veldra" -a ! -L "$home/.local/bin/veldra-market"
check "uninstall removed the program" test ! -e "$prefix/veldra" -a ! -e "$prefix/veldra-cli"
check "uninstall removed the menu entry" test ! -e "$desktop"
check "uninstall removed the icons" test ! -e "$home/.local/share/icons/hicolor/scalable/apps/veldra.svg"
check "uninstall dropped the handler" bash -c "! grep -q veldra '$home/.config/mimeapps.list'"
check "uninstall kept the data" test "$(cat "$prefix/storages/demo/state.json")" = kept
# The data a plain uninstall left can be purged later; not when something else lives there.
rm -f "$prefix/args.txt"  # the recorder's, written when a link opened it above
echo mine >"$prefix/notes.txt"
check "purge refuses a directory holding what is not Veldra's" \
  bash -c "! env HOME='$home' '$repo/scripts/uninstall.sh' --purge 2>'$work/err'"
check "the refusal names it" grep -q "holds notes.txt, which is not Veldra's" "$work/err"
check "refused purge deleted nothing" test -f "$prefix/storages/demo/state.json" -a -f "$prefix/notes.txt"
rm "$prefix/notes.txt"
out=$(as_user "$repo/scripts/uninstall.sh" --purge)
check "purge of the data left behind" test ! -e "$prefix"
check "purge reports it" grep -qxF "uninstall: removed $prefix with its data" <<<"$out"
mkdir -p "$prefix/caches"
check "purge refuses a directory without Veldra's data" \
  bash -c "! env HOME='$home' '$repo/scripts/uninstall.sh' --purge 2>/dev/null"
check "that refusal deleted nothing" test -d "$prefix/caches"
rmdir "$prefix/caches"
as_user "$repo/scripts/install.sh" --build "$work/b1" >/dev/null
as_user "$repo/scripts/uninstall.sh" --purge >/dev/null
check "purge with the program removed the directory" test ! -e "$prefix"

# --- nothing installed: uninstall says so and fails ---
new_home
out=$(as_user "$repo/scripts/uninstall.sh" "$home/never-installed" 2>&1)
check "uninstall of nothing fails" test $? -ne 0
check "uninstall of nothing says so" grep -q "nothing of Veldra found" <<<"$out"
check "uninstall of nothing claims no removal" bash -c "! grep -q 'uninstall: removed' <<<'$out'"

# --- a build embedding the placeholder page is refused; a user's own file on PATH stays ---
new_home
fake_build "$work/b3" placeholder-build
echo placeholder >"$work/b3/embedded-page.txt"
out=$(as_user "$repo/scripts/install.sh" --build "$work/b3" 2>&1)
check "placeholder build refused" test $? -ne 0
check "placeholder build: the reason is given" grep -q "placeholder page, not the host page" <<<"$out"
check "placeholder build: nothing installed" test ! -e "$home/.local/share/veldra/veldra"
mkdir -p "$home/.local/bin"
echo mine >"$home/.local/bin/veldra-cli"
as_user "$repo/scripts/install.sh" --build "$work/b1" >/dev/null 2>&1
check "a user's own veldra-cli on PATH is kept" test "$(cat "$home/.local/bin/veldra-cli")" = mine

# --- a prefix that needs quoting in the menu entry ---
new_home
odd="$home/my apps/\"odd\" \$HOME \`x\` back\\slash"
as_user "$repo/scripts/install.sh" "$odd" --build "$work/b1" >/dev/null
check "odd prefix: the link starts the program there" open_link "$odd" 'veldra://item/2'
check "odd prefix: with the link as its one argument" test "$(cat "$odd/args.txt")" = 'veldra://item/2'

# --- prefixes refused before anything is written ---
new_home
check "a prefix with % is refused" bash -c "! env HOME='$home' '$repo/scripts/install.sh' '$home/100%' --build '$work/b1' 2>/dev/null"
touch "$home/a-file"
check "a prefix that cannot be created is refused" \
  bash -c "! env HOME='$home' '$repo/scripts/install.sh' '$home/a-file/sub' --build '$work/b1' 2>/dev/null"
check "nothing written for refused prefixes" test ! -e "$home/.local/share/applications/veldra.desktop"

# --- without xdg-mime the handler line is written directly, once, other lines kept ---
new_home
nomime=$work/path-without-xdg-mime
mkdir -p "$nomime"
# Every command of the usual PATH, in PATH order, then xdg-mime taken away.
for d in /bin /usr/bin /usr/local/bin; do
  [[ -d $d && ! -L $d ]] && ln -sf "$d"/* "$nomime"/
done
rm -f "$nomime/xdg-mime"
mkdir -p "$home/.config"
printf '[Default Applications]\ntext/plain=editor.desktop\nx-scheme-handler/veldra=other.desktop\n[Added Associations]\ntext/plain=editor.desktop;\n' \
  >"$home/.config/mimeapps.list"
for _ in 1 2; do as_user PATH="$nomime" "$repo/scripts/install.sh" --build "$work/b1" >/dev/null; done
list=$home/.config/mimeapps.list
check "fallback: our handler line once" test "$(grep -c '^x-scheme-handler/veldra=' "$list")" = 1
check "fallback: in the defaults section" \
  test "$(sed -n '2,3p' "$list" | sort | tr '\n' ' ')" = 'text/plain=editor.desktop x-scheme-handler/veldra=veldra.desktop '
check "fallback: other sections kept" grep -qx 'text/plain=editor.desktop;' "$list"
check "fallback: the desktop reads it" \
  test "$(as_user xdg-mime query default x-scheme-handler/veldra)" = veldra.desktop

# --- --help shows the header comment and no code ---
for script in install uninstall; do
  check "$script --help" bash -c "'$repo/scripts/$script.sh' --help | grep -q '^ *scripts/$script.sh \\[PREFIX\\]' &&
    ! '$repo/scripts/$script.sh' --help | grep -q 'set -e'"
done

# --- the programs of this build (when it made them), installed and run through the links ---
real=${2:-}
if [[ -n $real && -x $real/veldra && -x $real/veldra-cli ]]; then
  new_home
  out=$(as_user "$repo/scripts/install.sh" --build "$real" 2>&1)
  code=$?
  if [[ $(cat "$real/embedded-page.txt" 2>/dev/null) == ui ]]; then
    check "real build installed" test $code -eq 0
    bin=$home/.local/bin
    check "real veldra-cli answers through its link" \
      test "$(as_user "$bin/veldra-cli" --version)" = "veldra-cli 0.1.0"
    # The data root is where the program really is, not where the link is.
    root=$(as_user "$bin/veldra-cli" invoke host_info | sed -n 's/.*"quarn_root":"\([^"]*\)".*/\1/p')
    check "real veldra-cli's data root is the prefix" test "$root" = "$home/.local/share/veldra"
    if [[ -x $real/veldra-market ]]; then
      check "real veldra-market runs through its link" \
        bash -c "env HOME='$home' '$bin/veldra-market' --help 2>&1 | grep -q '^usage: veldra-market'"
    fi
    out=$(as_user "$repo/scripts/uninstall.sh" --purge)
    check "real build uninstalled" test ! -e "$home/.local/share/veldra" -a ! -L "$bin/veldra"
  else
    check "a build of the placeholder page is refused" test $code -ne 0
  fi
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
