#!/usr/bin/env bash
# Every Prometheus rule block (a ```yaml block starting with "groups:") of the operator's guide
# passes `promtool check rules`. Skips (77) when promtool is missing.
set -euo pipefail
guide="$(cd "$(dirname "$0")/../.." && pwd)/docs/operator-guide.md"
command -v promtool >/dev/null || { echo "promtool missing (Debian package prometheus)"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

awk -v dir="$tmp" '
    /^```yaml$/ { inblock = 1; first = 1; next }
    /^```$/     { if (inblock && file) close(file); inblock = 0; file = ""; next }
    inblock {
        if (first) { first = 0; if ($0 ~ /^groups:/) { n++; file = dir "/rules-" n ".yml" } }
        if (file) print > file
    }' "$guide"

shopt -s nullglob
files=("$tmp"/rules-*.yml)
if ((${#files[@]} == 0)); then
    echo "no rule block found in $guide" >&2
    exit 1
fi
promtool check rules "${files[@]}"
