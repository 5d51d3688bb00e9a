"""Where the commands start: before the package quorin_dataset is imported.

Ctrl-C may come at any moment, also while the native module loads (an
import that it cuts short fails as "initialization failed"). Each command
starts here, so that such an interrupt, like one before the command has
written anything, ends in one line and status 130 rather than a traceback.
"""

from __future__ import annotations

import importlib
import sys
from collections.abc import Sequence

# As a shell reports a command that SIGINT ended.
EXIT_INTERRUPTED = 130


def _interrupted(error: BaseException) -> bool:
    while error is not None:
        if isinstance(error, KeyboardInterrupt):
            return True
        error = error.__cause__ or error.__context__  # type: ignore[assignment]
    return False


def _run(program: str, module: str, argv: Sequence[str] | None) -> int:
    try:
        main = importlib.import_module(module).main
        status: int = main(argv)
    except (KeyboardInterrupt, ImportError) as error:
        if not _interrupted(error):
            raise
        # The commands report an interrupt once they may have written
        # something; before that, nothing was written.
        print(f"{program}: interrupted; nothing was written", file=sys.stderr)
        status = EXIT_INTERRUPTED
    # The status is decided: a Ctrl-C while the interpreter shuts down would
    # end the process by the signal, as if the work had been cut short.
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    return status


def coco(argv: Sequence[str] | None = None) -> int:
    """quorin-coco."""
    return _run("quorin-coco", "quorin_dataset.cli", argv)


def preview(argv: Sequence[str] | None = None) -> int:
    """quorin-preview."""
    return _run("quorin-preview", "quorin_dataset.preview.command", argv)
