#!/usr/bin/env bash
# Installs what is missing, builds, and starts Murmurline.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >/dev/null
"$root/scripts/build.sh" "$root/build"
exec "$root/build/bin/murmurline" "$@"
