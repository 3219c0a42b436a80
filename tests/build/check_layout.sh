#!/usr/bin/env bash
# Every include of the project's own code is named from the top of the tree,
# so that an include line says which side it is on: "src/..." for the image's
# code, "lib/..." for what only the library and the programs use. A file of
# src/ includes only headers of src/ (and the build constants, which the build
# writes), so that nothing of lib/ is reachable from the image; a file of lib/
# includes src/, lib/ or the public header of include/. Every include must
# name a file that is there, and `..` is read as the compiler reads it.
set -euo pipefail
root=$(realpath "$1")
status=0
refuse() {  # file name why
    echo "check_layout: ${1#"$root"/} includes \"$2\", $3" >&2
    status=1
}
while IFS= read -r -d '' file; do
    side=${file#"$root"/}
    side=${side%%/*}
    while IFS= read -r name; do
        [ "$name" = build_constants.h ] && continue
        found=$(realpath -m "$root/$name")
        if [ "$side" = lib ] && [ -e "$root/include/$name" ]; then
            continue
        elif [ ! -e "$found" ]; then
            refuse "$file" "$name" "which is not a file named from the top of the tree"
        elif [[ $found != "$root/src"/* ]] && { [ "$side" = src ] || [[ $found != "$root/lib"/* ]]; }; then
            refuse "$file" "$name" "which is not in src/$([ "$side" = lib ] && echo ' or lib/')"
        elif [[ $name != src/* && $name != lib/* ]] || [[ /$name/ == */../* ]]; then
            refuse "$file" "$name" "which is not spelled src/... or lib/... from the top of the tree"
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" "$root/lib" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
exit $status
