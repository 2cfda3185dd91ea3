#!/usr/bin/env bash
# Keeps the include directions of core/ that the folder layout shows:
#   base/ sees only base/; simd/ sees base/; vector/ sees base/ and simd/;
#   lexical/ and graph/ see base/; engine/ sees every folder; bindings/ see engine/ and base/.
# Stores (vector/, lexical/, graph/) never include each other. Prints each offending line.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {
  case "$1" in
    core/base) echo "base" ;;
    core/simd) echo "base simd" ;;
    core/vector) echo "base simd vector" ;;
    core/lexical) echo "base lexical" ;;
    core/graph) echo "base graph" ;;
    core/engine) echo "base simd vector lexical graph engine" ;;
    bindings) echo "base engine" ;;
  esac
}

status=0
for dir in core/base core/simd core/vector core/lexical core/graph core/engine bindings; do
  ok=" $(allowed "$dir") "
  while IFS=: read -r file line text; do
    folder=$(sed -E 's#.*"core/([a-z]+)/.*#\1#' <<<"$text")
    if [[ "$ok" != *" $folder "* ]]; then
      echo "$file:$line: $dir may not include core/$folder/: $text" >&2
      status=1
    fi
  done < <(grep -n -H -E '#include "core/' "$dir"/*.h "$dir"/*.cpp 2>/dev/null || true)
done
exit $status
