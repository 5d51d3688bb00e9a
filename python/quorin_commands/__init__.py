"""Where the commands start: before the package quorin_dataset is imported.

Ctrl-C may come at any moment, also while the native module and numpy load:
an import that it cuts short fails in ways that do not always name it (an
extension module may replace the KeyboardInterrupt with an ImportError of
its own). So while a command imports what it needs, an interrupt is only
noted, and once the imports are done the command ends in one line with
status 130, before it has written anything. After that the command's own
handling says what is on disk.
"""

from __future__ import annotations

import importlib
import signal
import sys
from collections.abc import Sequence

# As a shell reports a command that SIGINT ended.
EXIT_INTERRUPTED = 130


class _Interrupts:
    """SIGINT while a command runs: noted during its imports, raised as
    KeyboardInterrupt afterwards."""

    def __init__(self) -> None:
        self.came = False
        self.raising = False
        self._unraisable_hook = sys.unraisablehook

    def __call__(self, signum: int, frame: object) -> None:
        self.came = True
        if self.raising:
            raise KeyboardInterrupt

    def install(self) -> None:
        # Where SIGINT is ignored (a job started in the background), it stays so.
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, self)
            sys.unraisablehook = self._dropped

    def uninstall(self) -> None:
        # The status is decided: a Ctrl-C while the interpreter shuts down
        # would end the process by the signal, as if the work had been cut short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        sys.unraisablehook = self._unraisable_hook

    def _dropped(self, unraisable: sys.UnraisableHookArgs) -> None:
        # An interrupt raised in a finalizer or a weak reference's callback
        # is dropped by Python; the work goes on, and its status says what
        # it wrote. Anything else is reported as Python reports it.
        if not isinstance(unraisable.exc_value, KeyboardInterrupt):
            self._unraisable_hook(unraisable)


def _interrupted(program: str) -> int:
    print(f"{program}: interrupted; nothing was written", file=sys.stderr)
    return EXIT_INTERRUPTED


def _run(program: str, module: str, argv: Sequence[str] | None) -> int:
    interrupts = _Interrupts()
    interrupts.install()
    try:
        main = importlib.import_module(module).main
    except Exception:  # what an interrupted import of an extension module gives
        if not interrupts.came:
            raise
        status = _interrupted(program)
    else:
        if interrupts.came:
            status = _interrupted(program)
        else:
            interrupts.raising = True
            try:
                status = main(argv)
            except KeyboardInterrupt:
                # The commands report an interrupt once they may have
                # written something; before that, nothing was written.
                status = _interrupted(program)
    interrupts.uninstall()
    return int(status)


def coco(argv: Sequence[str] | None = None) -> int:
    """quorin-coco."""
    return _run("quorin-coco", "quorin_dataset.cli", argv)


def preview(argv: Sequence[str] | None = None) -> int:
    """quorin-preview."""
    return _run("quorin-preview", "quorin_dataset.preview.command", argv)


def predictions(argv: Sequence[str] | None = None) -> int:
    """quorin-predictions."""
    return _run("quorin-predictions", "quorin_dataset.predictions_cli", argv)
