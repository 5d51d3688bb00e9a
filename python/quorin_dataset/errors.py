"""The base of the package's own errors."""


class QuorinError(Exception):
    """Any error that quorin_dataset raises of its own: a bad annotation file, a
    data set that cannot be built, an image that cannot be read, a preview
    that cannot be drawn. Each is also the built-in error that it always was
    (ValueError, RuntimeError, OSError, ImportError), so existing handlers
    still catch it."""
