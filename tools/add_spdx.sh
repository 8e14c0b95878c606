#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Puts the licence line "SPDX-License-Identifier: BSD-3-Clause" at the top of
# every source file of the repository that lacks it (after a #! line), in the
# comment form of the file's language. Running it again changes nothing.
#
#   tools/add_spdx.sh           add the line where it is missing
#   tools/add_spdx.sh --check   list the files without it; exit 1 if any
#
# Sources: C and C++ files, CMake files, shell and Python scripts, linker
# version scripts and pkg-config templates tracked by git. Data, lists and
# documents (JSON, .symbols, Markdown, the licence texts) are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly tag="SPDX-License-Identifier: BSD-3-Clause"
check_only=0
[ "${1:-}" = "--check" ] && check_only=1

# The comment line for a file, or nothing for a file that is not a source.
comment_for() {
  case "$1" in
    *.c | *.h | *.h.in | *.map) echo "/* $tag */" ;;
    *.cpp | *.cc | *.hpp | *.cpp.in) echo "// $tag" ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.sh | *.py | *.pc.in | .ci/*)
      echo "# $tag" ;;
    *) ;;
  esac
}

missing=0
while IFS= read -r file; do
  line=$(comment_for "$file")
  [ -n "$line" ] || continue
  # Already there in the first lines: nothing to do.
  top=$(head -n 5 "$file")
  [[ "$top" == *"$tag"* ]] && continue
  if [ "$check_only" -eq 1 ]; then
    echo "$file"
    missing=$((missing + 1))
    continue
  fi
  tmp=$(mktemp)
  if [[ "$top" == '#!'* ]]; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$line"; cat "$file"; } >"$tmp"
  fi
  cat "$tmp" >"$file"  # keeps the file's mode
  rm -f "$tmp"
  echo "added: $file"
done < <(git ls-files)

if [ "$check_only" -eq 1 ] && [ "$missing" -ne 0 ]; then
  echo "$missing file(s) without \"$tag\"" >&2
  exit 1
fi
