"""The package's view of the library against the source tree: the prototypes
against the export list and korvane.h, the records against the header's
layouts, the codes module against codes.h, the exceptions against the table."""

import ctypes
import importlib.util
import re
import unittest

import support  # noqa: F401  (sets KORVANE_LIBRARY)

import korvane
from korvane import _library, codes, errors

HEADER = (support.SOURCE / "include" / "korvane" / "korvane.h").read_text()
EXPORTS = [line.strip() for line in (support.SOURCE / "src" / "exports.txt").read_text().splitlines()
           if line.strip() and not line.startswith("#")]

# The ctypes form of each C type that crosses the interface.
C_TYPES = {
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "void *": ctypes.c_void_p,
    "const uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "const KorvaneChar16 *": ctypes.POINTER(ctypes.c_uint16),
    "KorvaneChar16 *": ctypes.POINTER(ctypes.c_uint16),
    "uint32_t *": ctypes.POINTER(ctypes.c_uint32),
    "RightsEntry *": ctypes.POINTER(_library.RightsEntry),
    "void **": ctypes.POINTER(ctypes.c_void_p),
}
FIELD_TYPES = {"uint8_t": ctypes.c_uint8, "KorvaneChar16": ctypes.c_uint16, "uint32_t": ctypes.c_uint32}


def header_prototypes():
    """{name: (return type, [parameter types])} of the KORVANE_API declarations,
    each of which names the calling convention KORVANE_CALL."""
    found = {}
    for match in re.finditer(r"KORVANE_API\s+(?P<result>[\w ]+?)\s*(?P<star>\*?)\s*KORVANE_CALL\s+(?P<name>\w+)\((?P<params>[^)]*)\);",
                             HEADER):
        result = match["result"] + (" *" if match["star"] else "")
        parameters = []
        for parameter in match["params"].split(","):
            parameter = " ".join(parameter.split())
            if parameter in ("void", ""):
                continue
            # Drop the parameter's name: what is left is its type.
            kind = re.sub(r"\s*\b\w+$", "", parameter)
            kind = re.sub(r"\s*(\*+)$", r" \1", kind)
            parameters.append(kind)
        found[match["name"]] = (result, parameters)
    return found


def header_struct(name):
    """[(field, C type, count)] of a packed record in korvane.h."""
    body = re.search(r"typedef struct " + name + r" \{(.*?)\} " + name + ";", HEADER, re.S).group(1)
    fields = []
    for kind, field, count in re.findall(r"(\w+)\s+(\w+)(?:\[(\d+)\])?;", body):
        fields.append((field, kind, int(count or 1)))
    return fields


class Prototypes(unittest.TestCase):
    def test_the_prototypes_are_the_export_list(self):
        self.assertEqual(len(EXPORTS), 15)
        self.assertEqual(list(_library.PROTOTYPES), EXPORTS)

    def test_each_prototype_matches_the_header(self):
        declared = header_prototypes()
        self.assertEqual(sorted(declared), sorted(EXPORTS))
        for name, (restype, argtypes) in _library.PROTOTYPES.items():
            with self.subTest(function=name):
                result, parameters = declared[name]
                self.assertIs(restype, C_TYPES[result])
                self.assertEqual(argtypes, [C_TYPES[p] for p in parameters])

    def test_the_loaded_library_has_the_prototypes_set(self):
        library = _library.library()
        for name, (restype, argtypes) in _library.PROTOTYPES.items():
            with self.subTest(function=name):
                self.assertIs(getattr(library, name).restype, restype)
                self.assertEqual(getattr(library, name).argtypes, argtypes)

    def test_list_kinds_match_the_header(self):
        for name in ("LIST_USERS", "LIST_SERVERS", "LIST_RIGHTS"):
            value = int(re.search(name + r"\s*=\s*(\d+)", HEADER).group(1))
            self.assertEqual(getattr(_library, name), value, name)


class Records(unittest.TestCase):
    RECORDS = {"RightsEntry": _library.RightsEntry, "UserRecord": _library.UserRecord,
               "ServerRecord": _library.ServerRecord}

    def test_fields_match_the_header(self):
        for name, record in self.RECORDS.items():
            with self.subTest(record=name):
                expected = [(field, FIELD_TYPES[kind], count) for field, kind, count in header_struct(name)]
                actual = []
                for field, kind in record._fields_:
                    if issubclass(kind, ctypes.Array):
                        actual.append((field, kind._type_, kind._length_))
                    else:
                        actual.append((field, kind, 1))
                self.assertEqual(actual, expected)

    def test_sizes_and_offsets_match_the_static_assertions(self):
        checked = 0
        for record, size in re.findall(r"KORVANE_STATIC_ASSERT\(sizeof\((\w+)\) == (\d+),", HEADER):
            if record in self.RECORDS:
                self.assertEqual(ctypes.sizeof(self.RECORDS[record]), int(size), record)
                checked += 1
        for record, field, offset in re.findall(r"KORVANE_STATIC_ASSERT\(offsetof\((\w+), (\w+)\) == (\d+),",
                                                HEADER):
            if record in self.RECORDS:
                self.assertEqual(getattr(self.RECORDS[record], field).offset, int(offset), f"{record}.{field}")
                checked += 1
        self.assertEqual(checked, 7, "the header's assertions on the three records")


class CodesModule(unittest.TestCase):
    def load_generator(self):
        spec = importlib.util.spec_from_file_location("generate_codes", support.SOURCE / "python" / "generate_codes.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    def test_the_committed_module_is_what_the_generator_makes(self):
        generator = self.load_generator()
        wanted = generator.render((support.SOURCE / "include" / "korvane" / "codes.h").read_text())
        self.assertEqual((support.SOURCE / "python" / "korvane" / "codes.py").read_text(), wanted,
                         "python/korvane/codes.py is stale: run python/generate_codes.py")

    def test_the_generator_reads_a_changed_table(self):
        generator = self.load_generator()
        table = (support.SOURCE / "include" / "korvane" / "codes.h").read_text()
        changed = table.replace('X(ERR_NO_REPLY, 163, "no reply', 'X(ERR_NO_REPLY, 163, "silence')
        self.assertNotEqual(changed, table)
        self.assertIn("'silence from the manager", generator.render(changed))
        broken = table.replace("X(ERR_NO_REPLY, 163,", "X(ERR_NO_REPLY, , ")
        with self.assertRaises(ValueError):
            generator.render(broken)

    def test_the_exchange_set_follows_its_list_in_the_table(self):
        generator = self.load_generator()
        table = (support.SOURCE / "include" / "korvane" / "codes.h").read_text()
        listed = re.search(r"#define KORVANE_EXCHANGE_CODES\(X\)((?:.*\\\n)*.*\n)", table).group(1)
        self.assertEqual(set(re.findall(r"X\((\w+)\)", listed)),
                         {c.name for c in codes.LIBRARY_CODES if c.value in codes.EXCHANGE_CODES})
        self.assertIs(errors.EXCHANGE_CODES, codes.EXCHANGE_CODES)

        def module_of(changed):
            self.assertNotEqual(changed, table)
            namespace = {}
            exec(generator.render(changed), namespace)
            return namespace

        without = module_of(table.replace("    X(ERR_NO_SESSION) \\\n", ""))
        self.assertEqual(without["EXCHANGE_CODES"], codes.EXCHANGE_CODES - {codes.ERR_NO_SESSION})
        faults = (("X(ERR_NO_SESSION) \\", "X(ERR_NOT_A_CODE) \\"),         # a name the library does not use
                  ("X(ERR_NO_SESSION) \\", "X(ERR_NO_REPLY) \\"),           # a code named twice
                  ("X(ERR_NO_SESSION) \\", "X(MANAGER_STATUS_BUSY) \\"),    # a manager's status
                  ("X(ERR_NO_SESSION) \\", "X(ERR_NO_SESSION, 161) \\"))    # an entry it cannot read
        for old, new in faults:
            with self.subTest(entry=new), self.assertRaises(ValueError):
                module_of(table.replace(old, new))

    def test_every_table_entry_is_in_the_module(self):
        names = re.findall(r"^\s*X\((\w+), (\d+),", (support.SOURCE / "include" / "korvane" / "codes.h").read_text(),
                           re.M)
        module = {c.name: c.value for c in codes.LIBRARY_CODES + codes.BINDING_CODES + codes.MANAGER_STATUSES}
        self.assertEqual(module, {name: int(value) for name, value in names})

    def test_the_package_version_is_the_projects(self):
        project = re.search(r"project\(Korvane VERSION ([\d.]+)", (support.SOURCE / "CMakeLists.txt").read_text())
        pyproject = re.search(r'^version = "([\d.]+)"', (support.SOURCE / "python" / "pyproject.toml").read_text(),
                              re.M)
        self.assertEqual(pyproject.group(1), project.group(1))


class Exceptions(unittest.TestCase):
    CLASSES = {
        136: korvane.EmptyRightsTarget, 144: korvane.ListTooLong, 160: korvane.NetworkStart,
        161: korvane.NoSession, 162: korvane.InvalidArgument, 163: korvane.NoReply, 165: korvane.ManagerTooOld,
        166: korvane.NoPasswordKey, 167: korvane.BadSetting, 168: korvane.TimedOut,
    }

    def test_library_codes_have_their_classes_names_and_texts(self):
        table = {c.value: c for c in codes.LIBRARY_CODES}
        for value, cls in self.CLASSES.items():
            with self.subTest(code=value):
                error = errors.exchange_error(value, "doing something")
                self.assertIs(type(error), cls)
                self.assertIsInstance(error, korvane.Error)
                self.assertEqual((error.code, error.name, error.text, error.hint),
                                 (value, table[value].name, table[value].text, table[value].hint))
                self.assertEqual(str(error), f"doing something: {table[value].text} (code {value}, "
                                             f"{table[value].name})")

    def test_other_values_are_the_managers_statuses(self):
        table = {c.value: c for c in codes.MANAGER_STATUSES}
        for value in (0, 18, 19, 29, 2, 255):
            with self.subTest(status=value):
                error = errors.exchange_error(value, "doing something")
                self.assertIsInstance(error, korvane.ManagerRefused)
                self.assertEqual(error.code, value)
                if value in table:
                    self.assertEqual((error.name, error.text), (table[value].name, table[value].text))
                    self.assertEqual(type(error).code_value, value)
                    self.assertIsNot(type(error), korvane.ManagerRefused)
                else:
                    self.assertIs(type(error), korvane.ManagerRefused)
                if value not in table:
                    self.assertEqual(error.name, f"STATUS_{value}")
                    self.assertIn(str(value), error.text)

    def test_invalid_argument_is_a_value_error(self):
        self.assertTrue(issubclass(korvane.InvalidArgument, ValueError))
        self.assertTrue(issubclass(korvane.SessionAlreadyOpen, korvane.Error))
        self.assertEqual(korvane.SessionAlreadyOpen(codes.API_ERR_SESSION_IN_USE, "x").name, "API_ERR_SESSION_IN_USE")


if __name__ == "__main__":
    unittest.main()
