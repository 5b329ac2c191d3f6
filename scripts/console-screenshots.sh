#!/usr/bin/env bash
# Makes the pictures of korvane console in docs/ (console-users.png and
# console-matrix.png, 1280x800): the browser test, run in headless Chromium
# against a real korvane-manager, saves them as it goes. Needs a build in
# build/ (or BUILD=folder) and scripts/deps.sh's chromium, chromium-driver
# and python3-selenium.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
KORVANE_CONSOLE_SCREENSHOTS="$PWD/docs" PYTHONPATH="$PWD/tests/support" \
  /usr/bin/python3 tests/console/console_browser_test.py "$build/bin/korvane" "$build/bin/korvane-manager"
echo "console-screenshots: docs/console-users.png and docs/console-matrix.png written"
