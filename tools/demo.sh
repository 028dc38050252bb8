#!/usr/bin/env bash
# The main job on built-in sample data: sets everything up (tools/bootstrap.sh), installs the
# package, and annotates the built-in sample layer (or the files given as arguments). Paths in
# the arguments are taken from the folder this is run from, as for any command.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=$(bash "$here/tools/bootstrap.sh" | tail -n 1)
# Installed from the clone's own folder, where the build keeps its files; the command then runs
# where it was called from. The venv is shared by every clone: the install holds its lock alone,
# and the command keeps it shared while it runs (the descriptor passes to it), so that another
# clone's install waits for it instead of replacing the package under it.
exec 9>"$(dirname "$(dirname "$py")")/.install.lock"
flock -x 9
(cd "$here" && "$py" -m pip install --no-build-isolation -q .)
flock -s 9
exec "$py" -m stripemark_cli "$@"
