#!/usr/bin/env bash
# The release carries no fault seam (lib/engine/fault_seam.h): no program or
# library given, and no file of a release archive given (.zip, .tgz), holds
# the name of the seam's variable, which only the seam's code holds. The
# seamed program given first must hold it: the search finds a seam where
# there is one.
#
#     check_no_fault_seam.sh SEAMED_PROGRAM FILE...
set -euo pipefail

mark=PEL_FAULT_SEAM
# The number of times the bytes on standard input hold the mark; grep reads
# all of its input, so no writer before it in a pipe is cut short.
count_marks() { grep -a -c "$mark" || true; }

seamed=$1
shift
if [ "$(count_marks <"$seamed")" = 0 ]; then
    echo "check_no_fault_seam: $seamed holds no $mark: the search would find no seam" >&2
    exit 1
fi
found=0
for file in "$@"; do
    case "$file" in
    *.zip)
        while IFS= read -r member; do
            if [ "$(unzip -p "$file" "$member" | count_marks)" != 0 ]; then
                echo "check_no_fault_seam: $file: $member carries the fault seam" >&2
                found=1
            fi
        done < <(unzip -Z1 "$file")
        ;;
    *.tgz)
        while IFS= read -r member; do
            if [ "$(tar -xOzf "$file" "$member" | count_marks)" != 0 ]; then
                echo "check_no_fault_seam: $file: $member carries the fault seam" >&2
                found=1
            fi
        done < <(tar -tzf "$file")
        ;;
    *)
        if [ "$(count_marks <"$file")" != 0 ]; then
            echo "check_no_fault_seam: $file carries the fault seam" >&2
            found=1
        fi
        ;;
    esac
done
exit $found
