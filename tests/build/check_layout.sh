#!/usr/bin/env bash
# The image is built from src/ alone: every header a file of src/ includes is
# one of src/ (or the build constants, which the build writes), so that
# nothing of lib/, the hosted code, is reachable from the image, and every
# include runs down. A path is taken as the compiler finds it from src/,
# `..` included, so that "../lib/x.h" is lib's.
set -euo pipefail
root=$1
src=$(realpath "$root/src")
status=0
while IFS= read -r -d '' file; do
    while IFS= read -r name; do
        [ "$name" = build_constants.h ] && continue
        found=$(realpath -m "$src/$name")
        if [ ! -e "$found" ] || [[ $found != "$src"/* ]]; then
            echo "check_layout: ${file#"$root"/} includes \"$name\", which is not in src/" >&2
            status=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
exit $status
