#!/usr/bin/env bash
# The demo's data-root layout step and the sample extensions it installs.
# Usage: demo_root_test.sh <repo> <build dir>
set -uo pipefail
repo=$(cd "${1:?repository root}" && pwd)
build=$(cd "${2:?build directory}" && pwd)
work=$(mktemp -d)
market_pid=""
trap '[[ -n $market_pid ]] && kill "$market_pid" 2>/dev/null; rm -rf "$work"' EXIT
passed=0
failed=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what" >&2; fi
}
contains() { [[ $1 == *"$2"* ]] || { echo "  in: $1" >&2; return 1; }; }

# A market serving the sample packages, as the demo runs it.
mkdir -p "$work/market"
cp "$build"/examples/demo/packages/*.opk "$work/market/"
echo '{"rid":"demo-market","name":{"default":"Demo Market"}}' >"$work/market/market.json"
"$build/veldra-market" --root "$work/market" --port 0 >"$work/market.out" 2>"$work/market.err" &
market_pid=$!
url=""
for _ in $(seq 100); do
  url=$(sed -n 's#^veldra-market: serving \(http://[^ ]*\)/$#\1#p' "$work/market.out")
  [[ -n $url ]] && break
  sleep 0.1
done
check "the market starts" test -n "$url"

root=$work/root
"$repo/scripts/demo/prepare-root.sh" "$root" --build "$build" --source "$url"
check "prepare-root succeeds" test $? -eq 0
cli=$root/veldra-cli
check "the program is copied beside its data" test -x "$root/veldra"

list=$("$cli" list)
check "demo.home installed, enabled, home, page and native" \
  contains "$list" "demo.home                1.0.0      enabled,home     page+native  Demo Home"
check "example.hello installed, native only" \
  contains "$list" "example.hello            0.1.0      enabled          native"
check "the market is a source" contains "$("$cli" sources)" "demo-market"
found=$("$cli" search "")
for eid in demo.clock demo.home example.hello sample.notes; do
  check "the market offers $eid" contains "$found" "$eid"
done

# The samples' native halves answer through the same commands the page uses.
system=$("$cli" invoke capability_invoke '{"capId":"demo.home","cmd":"system","args":{}}' 2>/dev/null)
check "demo.home answers system" contains "$system" '"sysname":"Linux"'
stats=$("$cli" invoke cmd_dispatch '{"name":"demo.home.native.stats","argsJson":"{}"}' 2>/dev/null)
check "demo.home's command answers" test "$stats" = '{"pings":0,"answers":0}'
unknown=$("$cli" invoke capability_invoke '{"capId":"demo.home","cmd":"frob","args":{}}' 2>&1 >/dev/null | tail -1)
check "demo.home refuses an unknown command" contains "$unknown" "demo.home: unknown command"
hello=$("$cli" invoke cmd_dispatch '{"name":"example.hello.version","argsJson":""}' 2>/dev/null)
check "example.hello's command answers" contains "$hello" '"version":"0.1.0"'

# Running the layout again keeps the data and does not duplicate anything.
"$cli" invoke write_extension_storage '{"eid":"demo.home","relPath":"visits.json","content":"{\"visits\":7}"}' \
  >/dev/null 2>&1
"$repo/scripts/demo/prepare-root.sh" "$root" --build "$build" --source "$url"
check "a second layout keeps storage" \
  test "$(cat "$root/storages/demo.home/visits.json")" = '{"visits":7}'
config=$("$cli" invoke read_shell_config 2>/dev/null)
check "a second layout lists each extension once" \
  test "$(grep -o '"demo.home"' <<<"$config" | wc -l)" -eq 2  # in extensions and as home
check "a second layout keeps one source" test "$(grep -o '"rid"' <<<"$config" | wc -l)" -eq 1

# The empty layout a scenario test starts from.
"$repo/scripts/demo/prepare-root.sh" "$work/empty" --build "$build" --extensions ""
check "an empty layout has the program" test -x "$work/empty/veldra"
check "an empty layout has no extension" test "$("$work/empty/veldra-cli" list)" = "no extension installed"
check "an unknown sample is refused" \
  bash -c "! '$repo/scripts/demo/prepare-root.sh' '$work/other' --build '$build' --extensions nothing.here 2>/dev/null"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
