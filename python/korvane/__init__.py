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
raise korvane.Error and its subclasses."""

from ._library import KorvaneLibraryNotFound
from .errors import (BadSetting, EmptyRightsTarget, Error, InvalidArgument, LibraryError, ListTooLong,
                     ManagerRefused, ManagerTooOld, NetworkStart, NoPasswordKey, NoReply, NoSession,
                     SessionAlreadyOpen, TimedOut)
from .session import MAX_RIGHTS, Right, Server, Session, api_version, read_password

__all__ = [
    "BadSetting", "EmptyRightsTarget", "Error", "InvalidArgument", "KorvaneLibraryNotFound", "LibraryError",
    "ListTooLong", "MAX_RIGHTS", "ManagerRefused", "ManagerTooOld", "NetworkStart", "NoPasswordKey", "NoReply",
    "NoSession", "Right", "Server", "Session", "SessionAlreadyOpen", "TimedOut", "api_version",
    "read_password",
]
