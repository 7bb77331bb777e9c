#!/bin/sh
# The build's layer check (cmake/check_layers.cmake) on a small tree of four layers: base, net and
# dev on base, top on net and dev. Each case changes one file of a tree that passes and expects
# the check to refuse it, naming the file and the edge; the tree as it is must pass.
# Usage: layers-check-test.sh CMAKE CHECK_SCRIPT
set -u
cmake=$1 check=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$tmp/map.cmake" <<'EOF'
set(LAYERS base net dev top)
set(LAYER_base_USES )
set(LAYER_base_UNITS text;config)
set(LAYER_net_USES base)
set(LAYER_net_UNITS http)
set(LAYER_dev_USES base)
set(LAYER_dev_UNITS cmd)
set(LAYER_top_USES net;dev)
set(LAYER_top_UNITS main;cli)
EOF

# fresh: the tree that passes. Every edge it has is allowed: within a layer, one layer down, and
# through two (top to base); system headers in angle brackets are no unit's.
fresh() {
  rm -rf "$tmp/src" && mkdir "$tmp/src" && cd "$tmp/src" || exit 1
  printf '#pragma once\n#include <string>\n' >text.h
  printf '#include "text.h"\n#include "config.h"\n' >text.cc
  printf '#pragma once\n' >config.h.in
  printf '#pragma once\n#include "text.h"\n' >http.h
  printf '#include "http.h"\n#include <sys/socket.h>\n' >http.cc
  printf '#pragma once\n#include "config.h"\n' >cmd.h
  printf '#include "cmd.h"\n' >cmd.cc
  printf '#include "cli.h"\n#include "http.h"\n#include "cmd.h"\n#include "text.h"\n' >main.cc
  printf '#pragma once\n' >cli.h
}

# check: runs the check on the tree; sets rc, its output in $tmp/out.
check() {
  "$cmake" -DMAP="$tmp/map.cmake" -DDIR="$tmp/src" -P "$check" >"$tmp/out" 2>&1 </dev/null
  rc=$?
}

fresh
check
[ "$rc" -eq 0 ] || fail "the tree that passes was refused: $(cat "$tmp/out")"

# Each case: NAME, a shell command run in the fresh tree, and the text the refusal must hold.
while IFS='|' read -r name change expected; do
  fresh
  sh -c "$change" </dev/null || fail "$name: the change failed"
  check
  if [ "$rc" -eq 0 ]; then
    fail "$name: passed"
  elif ! grep -qF "$expected" "$tmp/out"; then
    fail "$name: refused without '$expected': $(cat "$tmp/out")"
  fi
done <<'EOF'
an edge up from the bottom|echo '#include "http.h"' >>text.cc|text.cc (base) includes http.h (net): base uses only base
an edge up from a header|echo '#include "cli.h"' >>cmd.h|cmd.h (dev) includes cli.h (top): dev uses only dev, base
an edge to a layer beside|echo '#include "cmd.h"' >>http.cc|http.cc (net) includes cmd.h (dev): net uses only net, base
a unit's header in angle brackets|echo '#include <http.h>' >>cmd.cc|cmd.cc (dev) includes http.h (net)
an include with blanks after the hash|echo '#  include   "cli.h"' >>http.h|http.h (net) includes cli.h (top)
a quoted header of no unit|echo '#include "nowhere.h"' >>cli.h|cli.h includes "nowhere.h", which is no unit's header
a file in no layer|echo '#include "text.h"' >stray.cc|stray.cc: in no layer
EOF

# Every refusal is told, not only the first one.
fresh
echo '#include "http.h"' >>text.cc
echo '#include "nowhere.h"' >>cmd.cc
check
[ "$rc" -ne 0 ] && grep -qF 'text.cc (base)' "$tmp/out" && grep -qF '"nowhere.h", which is no unit' "$tmp/out" ||
  fail "two refusals, not both told: $(cat "$tmp/out")"

# A map that puts one unit in two layers, or names a layer that is not there, is refused.
fresh
sed 's/^set(LAYER_dev_UNITS cmd)$/set(LAYER_dev_UNITS cmd;http)/; s/^set(LAYER_top_USES net;dev)$/set(LAYER_top_USES net;dev;gui)/' \
  "$tmp/map.cmake" >"$tmp/bad-map.cmake"
"$cmake" -DMAP="$tmp/bad-map.cmake" -DDIR="$tmp/src" -P "$check" >"$tmp/out" 2>&1 &&
  fail "a bad map passed"
grep -qF 'unit http is in two layers: net and dev' "$tmp/out" || fail "two layers of one unit not told: $(cat "$tmp/out")"
grep -qF 'layer top uses gui, which is no layer' "$tmp/out" || fail "an unknown layer not told: $(cat "$tmp/out")"

[ "$failures" -eq 0 ] || exit 1
echo "layer check: all cases passed"
