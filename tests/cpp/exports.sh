#!/bin/sh
# Usage: exports.sh LIBRARY VERSION_SCRIPT
# Passes when the library's defined dynamic symbols are exactly the global
# names of the version script.
set -eu
lib=$1 map=$2
want=$(sed -n '/global:/,/local:/p' "$map" | sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map"
  echo "expected:"; echo "$want"
  echo "found:"; echo "$have"
  exit 1
fi
echo "exports: $(echo $have)"
