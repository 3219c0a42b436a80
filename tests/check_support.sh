# What the shell checks of the tests share, sourced after `set -uo pipefail`:
# a scratch directory removed on exit, `fail`, which says what failed and
# counts it (the check ends with `exit $((failures > 0))`), and the sha512
# integrity of a file as the npm registry publishes it.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAILED: $1"
    failures=$((failures + 1))
}

integrity_of() {
    python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$1"
}
