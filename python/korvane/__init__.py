"""Korvane for Python: administer the user accounts of a matrix system
through its manager, over the installed Korvane library.

    import korvane

    with korvane.Session("192.0.2.10", password=secret) as session:
        session.add_user("alice", alice_password)
        session.set_rights("alice", [korvane.Right("0011223344556677", 2)])
        print(session.users())

The library is found by the KORVANE_LIBRARY setting (a path), else by the
system's loader (libkorvane.so.1); the password key comes from the library's
own settings (KORVANE_PASSWORD_KEY or KORVANE_PASSWORD_KEY_FILE). Failures
raise korvane.Error and its subclasses, one for each code of the table
(korvane.error_classes); korvane.limits holds the library's limits."""

from . import error_classes, limits
from ._error_base import Error, LibraryError, ManagerRefused
from .error_classes import *  # noqa: F401,F403  (a class for each code)
from .session import MAX_RIGHTS, Right, Server, Session, api_version, read_password

__version__ = "1.0.5"

__all__ = ["Error", "LibraryError", "MAX_RIGHTS", "ManagerRefused", "Right", "Server", "Session", "api_version",
           "limits", "read_password"]
__all__ += error_classes.__all__


def _shown_here() -> None:
    """Gives the public classes the public path: a traceback, a repr and
    pickle name korvane.UserLimit, not the private module that defines it.
    Pickling looks the class up by that path, which this package exports."""
    for name in __all__:
        value = globals()[name]
        if isinstance(value, type) and value.__module__.startswith(__name__ + "."):
            value.__module__ = __name__


_shown_here()
