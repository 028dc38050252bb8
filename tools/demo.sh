#!/usr/bin/env bash
# The main job on built-in sample data: sets everything up (tools/bootstrap.sh), installs the
# package, and annotates the built-in sample layer (or the files given as arguments). Paths in
# the arguments are taken from the folder this is run from, as for any command.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=$(bash "$here/tools/bootstrap.sh" | tail -n 1)
# Installed from the clone's own folder, where the build keeps its files; the command then runs
# where it was called from.
(cd "$here" && "$py" -m pip install --no-build-isolation -q .)
exec "$py" -m stripemark_cli "$@"
