#!/usr/bin/env bash
# A project made by `veldra-cli new`, used as its README says: type check, unit tests,
# build, native library, pack (no warning), install, and a call of its capability. Then
# the page-only and native-only forms, and the refusals of `new`.
# usage: new_project_test.sh <veldra-cli> <kit folder>
set -uo pipefail
cli_built=$1
kit=$2
if [[ ! -d "$kit/node_modules/.bin" ]]; then
  echo "FAIL: $kit/node_modules is missing; run scripts/setup.sh" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/veldra-kit-XXXXXX")
trap 'rm -rf "$work"' EXIT
# veldra-cli's data root is its own folder: a copy per run.
mkdir -p "$work/root" && cp "$cli_built" "$work/root/veldra-cli"
cli="$work/root/veldra-cli"
export PATH="$work/root:$PATH"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect <what> <exit code> <command...>: runs it, keeping stdout/stderr in $out/$err.
expect() {
  local what=$1 code=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  [[ $rc -eq $code ]] || fail "$what: exit $rc, wanted $code; stderr: $err; stdout: $(tail -5 "$work/out")"
}

cd "$work"
expect "new" 0 "$cli" new acme.kit
[[ "$out" == *"wrote \`acme.kit\` into acme.kit"* ]] || fail "new: $out"
cd acme.kit
ln -s "$kit/node_modules" node_modules
expect "type check" 0 npm run --silent check
expect "unit tests" 0 npm test --silent
[[ "$out" == *"2 passed"* ]] || fail "unit tests: $out"
expect "native build" 0 make -C native
expect "pack" 0 npm run --silent pack
[[ -z "$err" ]] || fail "pack warned: $err"
[[ "$out" == *"packed \`acme.kit\` 1.0.0: 3 file(s)"* ]] || fail "pack: $out"

# The page module the package carries has the shared imports turned into __QUARN__ reads.
grep -q "__QUARN__" dist/index.js || fail "dist/index.js does not read __QUARN__"
if grep -q "react-native-web" dist/index.js; then fail "dist/index.js imports react-native-web"; fi

expect "install" 0 "$cli" install acme.kit.opk
expect "apply-pending" 0 "$cli" apply-pending
expect "greet" 0 "$cli" invoke capability_invoke '{"capId":"acme.kit","cmd":"greet","args":{}}'
[[ "$out" == '{"text":"Hello from C"}' ]] || fail "greet answered: $out"

# A test that fails is reported as failed (the stub answers what the test gives it).
sed -i "s/toBe('Hello from the stub')/toBe('Hello from elsewhere')/" test/index.test.js
expect "failing unit test" 1 npm test --silent
# A misuse of the context is caught by the type check.
sed -i 's/ctx.setHomePage(Home)/ctx.setHomepage(Home)/' src/index.jsx
expect "type check of a misspelt member" 1 npm run --silent check
[[ "$out$err" == *"setHomepage"* ]] || fail "type check did not name setHomepage: $out$err"
cd "$work"

# One half only.
expect "new --page" 0 "$cli" new acme.page --page
[[ ! -e acme.page/native ]] || fail "--page wrote native/"
grep -q '"capabilities"' acme.page/meta.json && fail "--page declared a capability"
(cd acme.page && ln -s "$kit/node_modules" node_modules && npm test --silent >/dev/null 2>&1) ||
  fail "--page: unit tests"
(cd acme.page && npm run --silent build >/dev/null 2>&1 && mkdir -p out && cp -r meta.json dist out/ &&
  "$cli" pack out p.opk >/dev/null 2>"$work/err") || fail "--page: pack"
[[ -z "$(cat "$work/err")" ]] || fail "--page pack warned: $(cat "$work/err")"
expect "new --native" 0 "$cli" new acme.native --native "$work/native-only"
[[ ! -e native-only/package.json ]] || fail "--native wrote package.json"
(make -C native-only/native >/dev/null && mkdir -p nat/native && cp native-only/meta.json nat/ &&
  cp -r native-only/native/linux-x86_64 nat/native/ && "$cli" pack nat n.opk >/dev/null 2>"$work/err") ||
  fail "--native: pack $(cat "$work/err")"
[[ -z "$(cat "$work/err")" ]] || fail "--native pack warned: $(cat "$work/err")"

# Refusals.
expect "new into a folder with files" 1 "$cli" new other acme.kit
[[ "$err" == *"exists and is not an empty folder"* ]] || fail "non-empty folder: $err"
expect "eid with a separator" 1 "$cli" new 'a/b'
[[ "$err" == *'invalid eid: "a/b"'* ]] || fail "eid a/b: $err"
expect "eid with a quote" 1 "$cli" new "a'b"
expect "no eid" 2 "$cli" new

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "kit project: ok"
