"""``python -m stripemark_cli`` and the ``stripemark`` command.

Importing NumPy and the extension takes a moment; a Ctrl-C meanwhile ends the command with the
same one line and exit code as one during the run, not with a traceback from the import.
"""

import sys


def main() -> int:
    try:
        from .cli import INTERRUPTED, EXIT_INTERRUPTED, main as run
    except KeyboardInterrupt:
        sys.stderr.write("stripemark: interrupted; complete outputs are kept, nothing partial "
                         "is left\n")
        return 130
    try:
        return run()
    except KeyboardInterrupt:  # between the parser and the run's own handling
        sys.stderr.write(INTERRUPTED + "\n")
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
