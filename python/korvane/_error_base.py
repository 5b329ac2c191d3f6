"""The bases of the package's exceptions. Every code, name and text comes from
korvane.codes, the module made from the source tree's one table of codes; the
class of each code is in korvane.error_classes, made from the same table."""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple, Type

from . import codes

_OWN: Dict[int, codes.Code] = {c.value: c for c in codes.LIBRARY_CODES + codes.BINDING_CODES}
_MANAGER: Dict[int, codes.Code] = {c.value: c for c in codes.MANAGER_STATUSES}


def _restore(cls: Type["Error"], code: int, context: str, argument: Optional[str],
             detail: Optional[str]) -> "Error":
    return cls(code, context, argument=argument, detail=detail)


class Error(Exception):
    """A failure of the library, of the manager, or found by this package.

    code: the library's code, the manager's status byte, or a code of this
    package (API_ERR_*); name and text: the code's name and meaning from the
    table of codes; hint: what to do about it; context: what was being done
    ("adding the user 'alice'"); argument: the argument at fault when this
    package found the fault itself. An Error pickles to the same class with
    the same code, context and argument."""

    code_value: int = -1

    def __init__(self, code: int, context: str, *, argument: Optional[str] = None,
                 detail: Optional[str] = None) -> None:
        entry = self._entry(code)
        self.code = code
        self.name = entry.name
        self.text = entry.text
        self.hint = entry.hint
        self.context = context
        self.argument = argument
        # detail: what exactly is wrong, in place of the code's general text.
        self.detail = detail
        super().__init__(f"{context}: {detail or self.text} (code {code}, {self.name})")

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_restore, (type(self), self.code, self.context, self.argument, self.detail))

    @staticmethod
    def _entry(code: int) -> codes.Code:
        found = _OWN.get(code)
        if found is not None:
            return found
        return codes.Code(f"STATUS_{code}", code, f"unknown code {code}", "")


class ManagerRefused(Error):
    """The manager answered and refused: code is its status byte. The names and
    texts are those of the reference manager, korvane-manager; another manager
    may give its status bytes other meanings. Each status of korvane-manager
    has its own subclass (NoSuchUser, SessionEnded, ...)."""

    @staticmethod
    def _entry(code: int) -> codes.Code:
        found = _MANAGER.get(code)
        if found is not None:
            return found
        return codes.Code(f"STATUS_{code}", code,
                          f"the manager refused the request with status {code} (a code of the manager's own)", "")


class LibraryError(Error):
    """One of the library's own codes; each has its own subclass."""
