"""``python -m stripemark_cli`` and the ``stripemark`` command.

Importing NumPy and the extension takes a moment. A Ctrl-C meanwhile would surface wherever the
import happens to be, even inside NumPy's own C code, which reports it as a failed import; so
the interruption is held until the import is done, and the command then ends with the same one
line and exit code as an interruption during the run. During the run, an interruption is also
noted where the outputs can see it (:func:`stripemark_cli.atomic.note_interruption`), so that
one whose KeyboardInterrupt Python swallows still stops the run.
"""

import signal
import sys

from .atomic import EXIT_INTERRUPTED, INTERRUPTED


def main() -> int:
    held: list[int] = []
    try:
        previous = signal.signal(signal.SIGINT, lambda number, frame: held.append(number))
    except ValueError:  # not the main thread: nothing to hold
        previous = None
    try:
        from .cli import main as run
    except KeyboardInterrupt:
        held.append(signal.SIGINT)
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    try:
        if held:
            raise KeyboardInterrupt
        from .heap import keep_freed_memory

        keep_freed_memory()
        if previous is not None:
            from .atomic import note_interruption

            signal.signal(signal.SIGINT, note_interruption)
            sys.unraisablehook = _quiet_about_interruptions
        return run()
    except KeyboardInterrupt:  # here, or between the parser and the run's own handling
        sys.stderr.write(INTERRUPTED + "\n")
        return EXIT_INTERRUPTED


def _quiet_about_interruptions(unraisable: "sys.UnraisableHookArgs") -> None:
    # An interruption swallowed in a destructor is noted and ends the run with its one line;
    # the report of where it landed would only be noise.
    if not isinstance(unraisable.exc_value, KeyboardInterrupt):
        sys.__unraisablehook__(unraisable)


if __name__ == "__main__":
    sys.exit(main())
