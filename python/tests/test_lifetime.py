"""The package's own contract beside the library's: every exception class of
the table with its code, name and message, pickled and unpickled; the limits
module; a Session refused to copy and pickle, logged out when dropped, closed
when its manager restarted, bounded by timeout=; Right's order and hash; the
check of a Windows DLL's machine before it is loaded."""

import copy
import gc
import inspect
import json
import os
import pickle
import platform
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import warnings

import support

import korvane
from korvane import _library, _text, codes, error_classes, errors, limits

HEADER = (support.SOURCE / "include" / "korvane" / "korvane.h").read_text()
TABLE = (support.SOURCE / "include" / "korvane" / "codes.h").read_text()


class ExceptionClasses(unittest.TestCase):
    def test_every_code_but_success_has_its_class_with_code_name_and_message(self):
        table = {c.name: c for c in codes.LIBRARY_CODES + codes.BINDING_CODES + codes.MANAGER_STATUSES}
        classes = error_classes.OWN_CLASSES + error_classes.STATUS_CLASSES
        self.assertEqual({cls.code_value for cls in error_classes.OWN_CLASSES},
                         {c.value for c in codes.LIBRARY_CODES + codes.BINDING_CODES} - {0, 1})
        self.assertEqual({cls.code_value for cls in error_classes.STATUS_CLASSES},
                         {c.value for c in codes.MANAGER_STATUSES} - {1})
        for cls in classes:
            with self.subTest(cls=cls.__name__):
                error = cls(cls.code_value, "doing something", argument="thing")
                entry = table[error.name]
                self.assertEqual((error.code, error.text, error.hint), (entry.value, entry.text, entry.hint))
                self.assertEqual(str(error), f"doing something: {entry.text} (code {entry.value}, {entry.name})")
                self.assertIsInstance(error, korvane.Error)
                self.assertIs(getattr(korvane, cls.__name__), cls)
                back = pickle.loads(pickle.dumps(error))
                self.assertIs(type(back), cls)
                self.assertEqual((back.code, back.context, back.argument, str(back)),
                                 (error.code, error.context, error.argument, str(error)))

    def test_the_classes_a_caller_catches_by_their_bases(self):
        expected = {
            korvane.EmptyRightsTarget: (korvane.InvalidArgument, ValueError, korvane.LibraryError),
            korvane.InvalidArgument: (ValueError, korvane.LibraryError),
            korvane.KorvaneLibraryNotFound: (korvane.Error, OSError),
            korvane.AddressNotFound: (korvane.Error, OSError),
            korvane.SessionEnded: (korvane.ManagerRefused,),
            korvane.SessionAlreadyOpen: (korvane.Error,),
            korvane.NoSuchUser: (korvane.ManagerRefused,),
        }
        for cls, bases in expected.items():
            for base in bases:
                self.assertTrue(issubclass(cls, base), f"{cls.__name__} is no {base.__name__}")
        self.assertEqual(korvane.SessionEnded.code_value, 17)
        self.assertFalse(issubclass(korvane.SessionAlreadyOpen, korvane.LibraryError))

    def test_a_detail_and_an_unknown_status_survive_pickling(self):
        for error in (errors.invalid("rights[2].level", "is 7; a level is 0, 1 or 2"),
                      errors.exchange_error(201, "adding the user 'x'"),
                      korvane.KorvaneLibraryNotFound(codes.API_ERR_LIBRARY_NOT_FOUND, "loading the Korvane library",
                                                     detail="not at '/nowhere'")):
            with self.subTest(error=str(error)):
                back = pickle.loads(pickle.dumps(error))
                self.assertIs(type(back), type(error))
                self.assertEqual((back.code, back.name, back.context, back.argument, str(back)),
                                 (error.code, error.name, error.context, error.argument, str(error)))

    def test_a_status_added_to_the_table_gets_its_class(self):
        generator = load_generator()
        added = TABLE.replace(
            '"try again in a moment")',
            '"try again in a moment") \\\n    X(MANAGER_STATUS_QUOTA_EXCEEDED, 99, "quota exceeded", "wait")', 1)
        self.assertNotEqual(added, TABLE)
        namespace = {}
        text = generator.render_classes(added).replace("from . import codes", "")
        text = text.replace("from ._error_base import", "from korvane._error_base import")
        exec(text, {"codes": type("codes", (), {**vars(codes), "MANAGER_STATUS_QUOTA_EXCEEDED": 99})}, namespace)
        self.assertIn("QuotaExceeded", namespace)
        self.assertTrue(issubclass(namespace["QuotaExceeded"], korvane.ManagerRefused))
        self.assertIs(namespace["BY_STATUS"][99], namespace["QuotaExceeded"])
        clash = TABLE.replace("X(ERR_LIST_TOO_LONG,", "X(ERR_NO_REPLY_X,").replace(
            "X(ERR_NO_REPLY,", "X(ERR_LIST_TOO_LONG_X,")
        self.assertIsInstance(generator.render_classes(clash), str)


def load_generator():
    import importlib.util
    spec = importlib.util.spec_from_file_location("generate_codes", support.SOURCE / "python" / "generate_codes.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class GeneratedModules(unittest.TestCase):
    def test_the_committed_modules_are_what_the_generator_makes(self):
        generator = load_generator()
        for path, text in generator.outputs():
            with self.subTest(module=path.name):
                self.assertEqual(path.read_text(), text, f"{path} is stale: run python/generate_codes.py")

    def test_the_limits_are_the_headers(self):
        defined = dict(re.findall(r"^#define KORVANE_((?:MAX|MIN)_\w+) (\d+)$", HEADER, re.M))
        self.assertEqual({name: int(value) for name, value in defined.items()},
                         {name: getattr(limits, name) for name in defined})
        self.assertEqual((limits.MAX_USERS, limits.MAX_SERVERS, limits.MAX_RIGHTS_READ, limits.MAX_RIGHTS_ASSIGN),
                         (295, 1024, 1024, 3995))
        self.assertEqual(korvane.MAX_RIGHTS, limits.MAX_RIGHTS_ASSIGN)
        generator = load_generator()
        with self.assertRaises(ValueError):
            generator.render_limits(HEADER.replace("#define KORVANE_MAX_USERS", "#define KORVANE_USERS"))

    def test_the_settings_are_the_headers_and_the_codes_texts_follow_them(self):
        defined = dict(re.findall(r'^#define KORVANE_(\w+_SETTING) "(\w+)"$', HEADER, re.M))
        self.assertEqual(defined, {name: getattr(limits, name) for name in defined})
        self.assertEqual(set(defined), {"PASSWORD_KEY_SETTING", "PASSWORD_KEY_FILE_SETTING", "TIMEOUT_SETTING"})
        # The time-out code's text and hint state the rule that the header defines.
        table = {code.value: code for code in codes.LIBRARY_CODES}
        timeout = table[codes.ERR_BAD_TIMEOUT_SETTING]
        text = timeout.text + " " + timeout.hint
        for fact in (limits.TIMEOUT_SETTING, str(limits.MAX_TIMEOUT_MS), f"1 to {limits.MAX_TIMEOUT_DIGITS} digits"):
            self.assertIn(fact, text)
        hint = table[codes.ERR_NO_PASSWORD_KEY].hint
        for setting in (limits.PASSWORD_KEY_SETTING, limits.PASSWORD_KEY_FILE_SETTING):
            self.assertIn(setting, hint)

    def test_the_version_is_the_packages(self):
        pyproject = re.search(r'^version = "([\d.]+)"', (support.SOURCE / "python" / "pyproject.toml").read_text(),
                              re.M)
        self.assertEqual(korvane.__version__, pyproject.group(1))


class PublicNames(unittest.TestCase):
    def public(self):
        """Every public name of the package, and each public member of its classes."""
        for name in korvane.__all__:
            value = getattr(korvane, name)
            yield name, value
            if isinstance(value, type):
                for member, attribute in vars(value).items():
                    if not member.startswith("_") and member != "code_value":
                        yield f"{name}.{member}", getattr(value, member)
        for module in (korvane, korvane.limits, korvane.codes, korvane.errors, korvane.error_classes):
            yield module.__name__, module
        yield "korvane.codes.Code", korvane.codes.Code

    def test_every_public_name_has_a_docstring_of_its_own(self):
        inherited = {getattr(base, "__doc__", None) for base in (object, tuple, Exception, ValueError, OSError)}
        for name, value in self.public():
            if isinstance(value, (int, str)):
                continue   # a constant: documented where it is defined
            with self.subTest(name=name):
                doc = inspect.getdoc(value) if not isinstance(value, property) else value.__doc__
                self.assertTrue(doc and doc not in inherited and not doc.startswith("Alias for field number"),
                                f"{name} has no docstring of its own")

    def test_the_classes_show_the_public_path(self):
        """A traceback and a repr name korvane.UserLimit, not the private
        module that defines it; pickle finds every class under that path."""
        classes = [value for name, value in self.public() if isinstance(value, type) and name in korvane.__all__]
        self.assertIn(korvane.UserLimit, classes)
        for cls in classes:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(f"{cls.__module__}.{cls.__qualname__}", f"korvane.{cls.__name__}")
                self.assertEqual(repr(cls), f"<class 'korvane.{cls.__name__}'>")
                self.assertIs(pickle.loads(pickle.dumps(cls)), cls)
        error = korvane.UserLimit(codes.MANAGER_STATUS_USER_LIMIT, "adding the user 'x'")
        self.assertTrue(traceback.format_exception_only(error)[0].startswith("korvane.UserLimit: adding"))
        self.assertIs(type(pickle.loads(pickle.dumps(error))), korvane.UserLimit)
        for value in (korvane.Server("north", 1, 2), korvane.Right("0011223344556677", 1)):
            self.assertEqual(pickle.loads(pickle.dumps(value)), value)


class Diagnosis(unittest.TestCase):
    """python -m korvane: the package's version, and whether the library loads."""

    def run_module(self, *arguments, library=None):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        if library is not None:
            environment["KORVANE_LIBRARY"] = library
        return subprocess.run([sys.executable, "-m", "korvane", *arguments], env=environment, capture_output=True,
                              text=True, timeout=60)

    def test_a_library_that_loads(self):
        text = self.run_module()
        self.assertEqual((text.returncode, text.stderr), (0, ""))
        first, second = text.stdout.splitlines()
        self.assertTrue(first.startswith(f"korvane {korvane.__version__} (Python "), first)
        self.assertIn(os.path.dirname(korvane.__file__), first)
        self.assertEqual(second, f"library: {os.environ['KORVANE_LIBRARY']}, version {korvane.api_version()} "
                                 f"(KORVANE_LIBRARY={os.environ['KORVANE_LIBRARY']})")
        document = json.loads(self.run_module("--json").stdout)
        self.assertEqual({key: document[key] for key in ("package", "library_loads", "library_file",
                                                         "library_version", "error")},
                         {"package": korvane.__version__, "library_loads": True,
                          "library_file": os.environ["KORVANE_LIBRARY"], "library_version": korvane.api_version(),
                          "error": None})

    def test_a_library_that_does_not_load(self):
        for library in ("/nonexistent/libkorvane.so.1", "libc.so.6"):
            with self.subTest(library=library):
                text = self.run_module(library=library)
                self.assertEqual(text.returncode, 1, text.stderr)
                self.assertIn(f"library: does not load (KORVANE_LIBRARY={library}): loading the Korvane library",
                              text.stdout)
                done = self.run_module("--json", library=library)
                document = json.loads(done.stdout)
                self.assertEqual((done.returncode, document["library_loads"], document["library_setting"]),
                                 (1, False, library))
                self.assertIn("API_ERR_LIBRARY_NOT_FOUND", document["error"])
        self.assertEqual(self.run_module("--bogus").returncode, 2)


class ListNames(unittest.TestCase):
    """A list's names decoded together, as each alone would be."""

    @staticmethod
    def field(units):
        return b"".join(unit.to_bytes(2, sys.byteorder) for unit in (units + [0] * 16)[:16])

    def test_names_decoded_together_are_the_names_decoded_alone(self):
        bmp = [ord(c) for c in "Zoë-日本"]
        pair = [0xD83D, 0xDE00]
        cases = {
            "plain": [bmp, [ord("a")], [ord("x")] * 15],
            "lone surrogates": [[0xDC00, ord("a")], [ord("b"), 0xD800], [0xDFFF] * 15],
            "a pair": [bmp, pair + [ord("z")], [ord("q")]],
            "bytes after the terminator": [[ord("a"), 0, ord("g"), ord("h")], [0, 0xD800, 0xDC00]],
            "a pair across two fields": [[ord("c")] * 15 + [0xD800], [0xDC00, ord("d")]],
            "empty": [],
        }
        for label, fields in cases.items():
            with self.subTest(label):
                records = [self.field(units) for units in fields]
                self.assertEqual(_text.texts_of_records(records), [_text.text_of_bytes(r) for r in records])
        self.assertEqual(_text.texts_of_records([self.field(pair + [ord("z")])]), ["\U0001F600z"])


class Rights(unittest.TestCase):
    def test_rights_order_by_target_then_level_and_hash(self):
        low = korvane.Right("0000000000000001", 2)
        high = korvane.Right(b"\x01" + bytes(7), 0)
        higher = korvane.Right("0100000000000000", 1)
        self.assertEqual(sorted([higher, low, high]), [low, high, higher])
        self.assertLess(low, high)
        self.assertEqual(len({low, high, higher, korvane.Right(bytes.fromhex("0000000000000001"), 2)}), 3)
        self.assertEqual(hash(high), hash(korvane.Right("0100000000000000", 0)))

    def test_a_right_read_back_copies_and_pickles_as_it_is(self):
        # The manager's level goes through unchecked, also through copy and
        # pickle (multiprocessing hands rights on that way).
        read = korvane.session._right_as_read(bytes(7) + b"\x01", 7)
        for again in (copy.copy(read), copy.deepcopy(read), pickle.loads(pickle.dumps(read))):
            self.assertIs(type(again), korvane.Right)
            self.assertEqual((again.target, again.level), (bytes(7) + b"\x01", 7))


# A PE file's first bytes: the DOS header with its pointer at 0x3C to the
# "PE\0\0" signature, and the machine field after it.
def pe_header(machine):
    dos = bytearray(64)
    dos[:2] = b"MZ"
    dos[0x3C:0x40] = struct.pack("<I", 128)
    return bytes(dos) + bytes(64) + b"PE\0\0" + struct.pack("<H", machine) + bytes(18)


class WindowsLibraryCheck(unittest.TestCase):
    def built_dll(self):
        for path in sorted(support.SOURCE.glob("build*/bin/Korvane.dll")):
            return str(path)
        return None

    def fixture(self, data):
        handle, path = tempfile.mkstemp(suffix=".dll")
        self.addCleanup(os.remove, path)
        with os.fdopen(handle, "wb") as file:
            file.write(data)
        return path

    def test_a_32_bit_dll_is_refused_for_a_64_bit_python(self):
        paths = [self.fixture(pe_header(_library.PE_MACHINE_I386))]
        built = self.built_dll()
        if built:
            paths.append(built)
        for path in paths:
            with self.subTest(path=path):
                self.assertEqual(_library.pe_machine(path), _library.PE_MACHINE_I386)
                with self.assertRaises(korvane.KorvaneLibraryNotFound) as caught:
                    _library.check_machine(path, 64)
                self.assertIn("Korvane.dll is a 32-bit library; use a 32-bit Python", str(caught.exception))
                self.assertEqual(caught.exception.code, codes.API_ERR_LIBRARY_NOT_FOUND)
                self.assertIsInstance(caught.exception, OSError)
                _library.check_machine(path, 32)   # the right Python: no complaint

    def test_other_files_are_left_to_the_loader(self):
        amd64 = self.fixture(pe_header(_library.PE_MACHINE_AMD64))
        self.assertEqual(_library.pe_machine(amd64), _library.PE_MACHINE_AMD64)
        _library.check_machine(amd64, 64)
        with self.assertRaises(korvane.KorvaneLibraryNotFound):
            _library.check_machine(amd64, 32)
        for data in (b"", b"MZ", b"\x7fELF" + bytes(100), pe_header(0x14C)[:130]):
            path = self.fixture(data)
            self.assertIsNone(_library.pe_machine(path))
            _library.check_machine(path, 64)
        self.assertIsNone(_library.pe_machine("/nonexistent/Korvane.dll"))


class SessionLifetime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manager = support.Manager()

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()

    def session(self, **options):
        return korvane.Session(self.manager.address, password=support.ADMIN_PASSWORD, **options)

    def test_a_session_cannot_be_copied_or_pickled(self):
        with self.session() as s:
            for attempt in (lambda: copy.copy(s), lambda: copy.deepcopy(s), lambda: pickle.dumps(s),
                            lambda: pickle.dumps(s, protocol=0)):
                with self.assertRaises(TypeError):
                    attempt()
            self.assertFalse(s.closed)
            self.assertIsInstance(s.users(), list)   # still the one live login

    def test_a_dropped_session_is_logged_out_with_a_warning(self):
        s = self.session()
        s.users()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del s
            gc.collect()
        self.assertTrue(any(issubclass(w.category, ResourceWarning) for w in caught), [str(w) for w in caught])
        self.assertIsNone(korvane.session._live)
        self.assertEqual(_library.library().GetMatrixUserList(), -1)   # the library is logged out too
        with self.session() as again:
            self.assertIsInstance(again.users(), list)

    def test_a_closed_session_leaves_no_finaliser_behind(self):
        s = self.session()
        s.close()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del s
            gc.collect()
        self.assertEqual([w for w in caught if issubclass(w.category, ResourceWarning)], [])

    def test_timeout_bounds_each_call_and_restores_the_setting(self):
        slow = support.silent_listener(self)
        for before in (None, "0", "120000"):
            with self.subTest(setting=before):
                if before is None:
                    os.environ.pop("KORVANE_TIMEOUT_MS", None)
                else:
                    os.environ["KORVANE_TIMEOUT_MS"] = before
                try:
                    with self.assertRaises(korvane.TimedOut):
                        korvane.Session(slow, password=support.ADMIN_PASSWORD, timeout=0.2)
                    self.assertEqual(os.environ.get("KORVANE_TIMEOUT_MS"), before)
                finally:
                    os.environ.pop("KORVANE_TIMEOUT_MS", None)
        with self.session(timeout=30) as s:
            os.environ["KORVANE_TIMEOUT_MS"] = "not a number"   # replaced during each call of s
            try:
                self.assertIsInstance(s.users(), list)
            finally:
                del os.environ["KORVANE_TIMEOUT_MS"]

    def test_a_session_whose_manager_restarted(self):
        restarted = support.Manager()
        try:
            s = korvane.Session(restarted.address, password=support.ADMIN_PASSWORD)
            restarted.stop()
            restarted = support.Manager(lease=restarted.lease)
            with self.assertRaises(korvane.SessionEnded) as caught:
                s.users()
            self.assertEqual((caught.exception.code, caught.exception.name),
                             (17, "MANAGER_STATUS_NOT_LOGGED_IN"))
            self.assertTrue(s.closed)
            with korvane.Session(restarted.address, password=support.ADMIN_PASSWORD) as again:
                self.assertIsInstance(again.users(), list)
        finally:
            restarted.stop()


# The futex call, in which a thread waits for the GIL, by machine: a thread
# blocked in any other call under korvane.session._call waits in the library.
FUTEX = {"x86_64": "202", "aarch64": "98"}.get(platform.machine())


class Signals(unittest.TestCase):
    """SIGINT (Ctrl-C) while a call waits on the manager: the call completes,
    and the KeyboardInterrupt comes after it; after a login the manager
    accepted, a logout comes before it."""

    @classmethod
    def setUpClass(cls):
        if FUTEX is None or not os.path.exists("/proc/self/task"):
            raise unittest.SkipTest("needs /proc's view of a thread's system call")
        cls.manager = support.Manager(extra=["--inject", "delay", "--fault-delay-ms", "150"])

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()

    def setUp(self):
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)

    def interrupt_in_the_library(self):
        """A thread that sends SIGINT to this (the main) thread once it waits
        in a library call; joined at the test's end."""
        main = threading.main_thread()
        self.assertIs(threading.current_thread(), main)
        sent = threading.Event()

        def waiting():
            frame = sys._current_frames().get(main.ident)
            if frame is None or frame.f_code is not korvane.session._call.__code__:
                return False
            try:
                with open(f"/proc/self/task/{main.native_id}/syscall") as file:
                    call = file.read().split()[0]
            except (OSError, IndexError):
                return False
            return call not in ("running", FUTEX)

        def run():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not waiting():
                time.sleep(0.001)
            if time.monotonic() < deadline:
                signal.pthread_kill(main.ident, signal.SIGINT)
                sent.set()

        thread = threading.Thread(target=run)
        thread.start()
        self.addCleanup(thread.join, 60)
        return sent

    @staticmethod
    def wait_for_log(manager, first, then):
        """Whether the manager's log comes to hold a line of then after one of
        first (the log is written a few milliseconds after each reply)."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            log = manager.log()
            if first in log and then in log[log.index(first):]:
                return True
            time.sleep(0.01)
        return False

    def test_ctrl_c_during_a_login_the_manager_accepts(self):
        manager = support.Manager(extra=["--inject", "delay", "--fault-delay-ms", "150"])   # a log of its own
        self.addCleanup(manager.stop)
        sent = self.interrupt_in_the_library()
        with self.assertRaises(KeyboardInterrupt):
            korvane.Session(manager.address, password=support.ADMIN_PASSWORD, timeout=30)
        self.assertTrue(sent.is_set())
        self.assertIsNone(korvane.session._live)
        self.assertTrue(self.wait_for_log(manager, "command=login status=1", "command=logout status=1"),
                        manager.log())
        self.assertEqual(_library.library().GetMatrixUserList(), -1)   # the library is logged out too
        with korvane.Session(manager.address, password=support.ADMIN_PASSWORD) as again:
            self.assertIsInstance(again.users(), list)

    def test_ctrl_c_during_a_list_lets_the_fetch_complete(self):
        with korvane.Session(self.manager.address, password=support.ADMIN_PASSWORD, timeout=30) as s:
            if "sig-user" not in s.users():
                s.add_user("sig-user", "")
            s.close()
        with korvane.Session(self.manager.address, password=support.ADMIN_PASSWORD, timeout=30) as s:
            sent = self.interrupt_in_the_library()
            with self.assertRaises(KeyboardInterrupt):
                s.users()
            self.assertTrue(sent.is_set())
            # The library holds the list it fetched: the call ran to its end.
            with korvane.session._calls:
                node = _library.function("GetMatrixListHead")(_library.LIST_USERS)
                self.assertTrue(node, "no list: the fetch did not complete")
                record = _library.UserNode.from_address(node).record
                self.assertEqual(_text.text_of_units(record.name), "sig-user")
            self.assertFalse(s.closed)
            self.assertEqual(s.users(), ["sig-user"])


if __name__ == "__main__":
    unittest.main()
