#!/usr/bin/env bash
# Writes the API reference of the public headers to DIR/html and fails on any warning
# (an undocumented public class or function among them).
set -euo pipefail
cd "$(dirname "$0")/.."
export LOMVEX_DOCS_DIR=$(realpath -m "${1:-build/docs}")
mkdir -p "$LOMVEX_DOCS_DIR"
doxygen docs/Doxyfile
if [ -s "$LOMVEX_DOCS_DIR/warnings.log" ]; then
    cat "$LOMVEX_DOCS_DIR/warnings.log"
    echo "docs: $(grep -c warning "$LOMVEX_DOCS_DIR/warnings.log") warnings" >&2
    exit 1
fi
echo "docs: $LOMVEX_DOCS_DIR/html/index.html, no warnings"
