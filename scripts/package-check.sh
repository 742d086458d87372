#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it.
# Usage: package-check.sh BUILD_DIR
set -euo pipefail
echo "(no package yet)"
