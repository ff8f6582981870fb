#!/usr/bin/env bash
# The layer check on a copy of the tree with quest-engine includes planted in
# application files: it refuses every one outside the engine module's folder
# (a controller file, another area's file) and lets the one inside it pass.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$root/scripts/check-layers" "$work/scripts/"
cp -r "$root/src" "$work/src"
plant() { printf '#include "torvek2/session/arbeit_runtime.hpp"\n' >> "$work/$1"; }
plant src/mini_torvek/controller/quest_actions.cpp
plant src/mini_torvek/assistant/ondri_catalog.cpp
plant src/mini_torvek/controller/module/web_controller_module.cpp
status=0
out=$("$work/scripts/check-layers" 2>&1) || status=$?
fail() { echo "quest_engine_includes: $1"; echo "$out"; exit 1; }
[ "$status" = 1 ] || fail "expected exit 1, got $status"
for bad in src/mini_torvek/controller/quest_actions.cpp src/mini_torvek/assistant/ondri_catalog.cpp; do
  grep -qF "check-layers: $bad: only the engine module's folder (controller/module/) may include the quest engine" <<< "$out" ||
    fail "no refusal of $bad"
done
if grep -q "controller/module/web_controller_module.cpp" <<< "$out"; then fail "the engine module's folder was refused"; fi
echo "quest_engine_includes: ok"
