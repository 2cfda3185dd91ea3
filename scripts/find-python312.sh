#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter: $PYTHON312 if set, else python3.12 on
# PATH if it runs, else the newest 3.12.x under pyenv's root. Fails with a clear message.
set -u

is_312() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1; }

if [ -n "${PYTHON312:-}" ]; then
  if is_312 "$PYTHON312"; then echo "$PYTHON312"; exit 0; fi
  echo "error: PYTHON312=$PYTHON312 is not a working Python 3.12 interpreter" >&2
  exit 1
fi

if command -v python3.12 >/dev/null 2>&1 && is_312 python3.12; then
  command -v python3.12
  exit 0
fi

root=""
if command -v pyenv >/dev/null 2>&1; then root=$(pyenv root 2>/dev/null); fi
[ -n "$root" ] || root="${PYENV_ROOT:-$HOME/.pyenv}"
for dir in $(ls -d "$root"/versions/3.12.* 2>/dev/null | sort -V -r); do
  if is_312 "$dir/bin/python3.12"; then echo "$dir/bin/python3.12"; exit 0; fi
done

echo "error: Python 3.12 not found. Install it (for example with pyenv: pyenv install 3.12)," >&2
echo "       put python3.12 on PATH, or set PYTHON312=/path/to/python3.12." >&2
exit 1
