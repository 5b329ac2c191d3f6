#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

Each seed holds the replies that a manager sends for the target's operation,
in the input layout of fuzz/support/harness.h: byte 0 caps each receive (0: no
cap), byte 1 names the allocation that the heap refuses (0: none), then the
replies, every one but the last preceded by its length (16 bits, high byte
first). The manager target has a layout of its own (see frames below). The frames follow the manager protocol: accepted replies,
refusals, replies of the wrong kind, and the boundaries of the length rules.

Sizes, offsets and the protocol's constants come from the frame table,
src/wire/frame.h (its `inline constexpr` lines), and the command codes from
its lists of commands, src/wire/messages.h (read by python/generate_codes.py's
reader of X-macro lists), so that a seed follows the table when the table
changes. Standard library only.

    fuzz/make_corpus.py            rewrite the corpora beside this script
    fuzz/make_corpus.py --check    exit 1 when the corpora differ from what
                                   this script makes (a seed stale, missing
                                   or left over)
"""
import importlib.util
import os
import re
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, os.pardir, "src", "wire", "frame.h")
COMMANDS = os.path.join(HERE, os.pardir, "src", "wire", "messages.h")
LIST_READER = os.path.join(HERE, os.pardir, "python", "generate_codes.py")
CORPUS = os.path.join(HERE, "corpus")

_NUMBER = re.compile(r"^inline constexpr (?:u?int\d+_t|size_t) (\w+) = (0[xX][0-9A-Fa-f]+|\d+);")
_BYTES = re.compile(r"^inline constexpr uint8_t (\w+)\[\w+\] = \{([^}]*)\};")
_TEXT = re.compile(r'^inline constexpr char (\w+)\[\] = "([^"\\]*)";')


def read_table(text):
    """{name: value} of the table's constants: numbers as int, byte arrays
    as bytes, texts as str."""
    table = {}
    for line in text.splitlines():
        number = _NUMBER.match(line)
        if number:
            table[number.group(1)] = int(number.group(2), 0)
            continue
        array = _BYTES.match(line)
        if array:
            table[array.group(1)] = bytes(int(item, 0) for item in array.group(2).split(","))
            continue
        literal = _TEXT.match(line)
        if literal:
            table[literal.group(1)] = literal.group(2)
    return table


def command_codes(text):
    """{name: code} of every command of the lists of messages.h: an entry's
    first two arguments are its name and its code."""
    spec = importlib.util.spec_from_file_location("generate_codes", LIST_READER)
    reader = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reader)
    codes = {}
    for entries in reader.read_table(text).values():
        for entry in entries:
            if not isinstance(entry, tuple) or len(entry) < 2 or not isinstance(entry[1], int):
                raise SystemExit(f"make_corpus.py: {entry!r} of {COMMANDS} gives no command code")
            codes[str(entry[0])] = entry[1]
    return codes


def read_frame_table(frame_text, commands_text):
    """read_table of frame.h with the command codes of messages.h."""
    table = read_table(frame_text)
    table.update(command_codes(commands_text))
    return table


class Table:
    """The frame table's constants and command codes as attributes; a name
    the table lacks stops the script with its name."""

    def __init__(self, path, commands_path):
        with open(path, encoding="utf-8") as source, open(commands_path, encoding="utf-8") as commands:
            self._values = read_frame_table(source.read(), commands.read())
        if not self._values:
            raise SystemExit(f"{path}: no constants read")

    def __getattr__(self, name):
        try:
            return self._values[name]
        except KeyError:
            raise SystemExit(f"make_corpus.py: {name} is not in the frame table {TABLE}") from None


F = Table(TABLE, COMMANDS)
MANAGER = bytes([0x4D, 0x47, 0x52, 0x00, 0x00, 0x00, 0x00, 0x01])
CLIENT = bytes([0x43, 0x4C, 0x49, 0x00, 0x00, 0x00, 0x00, 0x2A])
NO_ADDRESS = bytes(F.ADDRESS_SIZE)


def header(long_form, total, command, sender, receiver):
    """The 20-byte header of a frame of total bytes, as WriteFrameHeader
    writes it: a short frame's length in byte 2 (bytes 0-1 zero), a long
    frame's in bytes 0-1 with byte 2 LENGTH_ESCAPE."""
    assert len(sender) == len(receiver) == F.ADDRESS_SIZE
    if long_form:
        assert F.FRAME_HEADER_SIZE <= total <= F.LONG_FRAME_MAX
        length = struct.pack(">H", total - 3) + bytes([F.LENGTH_ESCAPE])
    else:
        assert F.FRAME_HEADER_SIZE <= total <= F.SHORT_FRAME_MAX
        length = bytes([0, 0, total - 3])
    head = length + bytes([command]) + sender + receiver
    assert len(head) == F.FRAME_HEADER_SIZE and head[F.FRAME_SENDER:F.FRAME_RECEIVER] == sender
    return head


def frame(long_form, command, payload, sender, receiver):
    return header(long_form, F.FRAME_HEADER_SIZE + len(payload), command, sender, receiver) + payload


def name_field(name):
    units = name.encode("utf-16-be")
    assert len(units) <= F.NAME_FIELD_SIZE
    return units + bytes(F.NAME_FIELD_SIZE - len(units))


def short_frame(command, payload, sender=MANAGER, receiver=CLIENT):
    return frame(False, command, payload, sender, receiver)


def long_frame(command, payload, sender=MANAGER, receiver=CLIENT):
    return frame(True, command, payload, sender, receiver)


def manager_info(rule, version):
    # Byte PROBE_REPLY_RULE selects the version rule, the four bytes at
    # PROBE_REPLY_VERSION hold the version.
    reply = bytearray(short_frame(F.MSG_MANAGER_INFO, bytes(F.PROBE_REPLY_MIN_SIZE - F.FRAME_HEADER_SIZE),
                                  sender=F.DEFAULT_MANAGER_ADDRESS, receiver=NO_ADDRESS))
    reply[F.PROBE_REPLY_RULE] = rule
    reply[F.PROBE_REPLY_VERSION:F.PROBE_REPLY_VERSION + 4] = bytes(version)
    return bytes(reply)


def login_reply(status, name=F.ADMIN_NAME):
    return short_frame(F.MSG_LOGIN_REPLY, name_field(name) + bytes([status]))


def ack(command, operation, status):
    return short_frame(command, bytes([operation, status]))


def rights_control(status, name="alice"):
    return short_frame(F.MSG_RIGHTS_CONTROL, bytes([status]) + name_field(name))


def rights_entry(i):
    entry = bytes([0x10, 0, 0, 0, 0, 0, (i >> 8) & 0xFF, i & 0xFF, i % 3, 0x5A])
    assert len(entry) == F.RIGHTS_ENTRY_SIZE
    return entry


def rights_table(count, name="alice", status=None, tail=b""):
    body = name_field(name) + b"".join(rights_entry(i) for i in range(count))
    if count == 0 and status is not None:
        body += bytes([status])
    return long_frame(F.MSG_RIGHTS_TABLE, body + tail)


def user_entry(i):
    name = "user%d" % i if i % 7 else "fifteen-units-%d" % (i % 10)
    entry = name_field(name[:F.NAME_UNITS]) + bytes(range(F.USER_ENTRY_SIZE - F.NAME_FIELD_SIZE))
    assert len(entry) == F.USER_ENTRY_SIZE
    return entry


def server_entry(i):
    entry = name_field("srv-%d" % i) + struct.pack("<II", 0x01020304 + i, 0x05060708 ^ i)
    assert len(entry) == F.SERVER_ENTRY_SIZE
    return entry


def list_reply(command, entries, status=None, tail=b""):
    body = b"".join(entries)
    if not entries and status is not None:
        body += bytes([status])
    return long_frame(command, body + tail)


def seed(*replies, chunk=0, fail=0):
    """One input: the chunk and allocation bytes, then the replies, all but
    the last prefixed by their length."""
    out = bytearray([chunk, fail])
    for reply in replies[:-1]:
        out += struct.pack(">H", len(reply)) + reply
    out += replies[-1]
    return bytes(out)


# Requests of the library, as the manager receives them.
def request(command, payload, sender=NO_ADDRESS, receiver=F.DEFAULT_MANAGER_ADDRESS, long_form=False):
    return frame(long_form, command, payload, sender, receiver)


def password_plain(text):
    """A password field in clear, for the manager target's flag 2: block bytes
    0-29 in the body; bytes 30-31, which go to frame bytes 0-1, are zero."""
    units = text.encode("utf-16-be")
    return units + bytes(F.PASSWORD_BODY_BYTES - len(units))


def probe_request():
    return request(F.MSG_MANAGER_INFO_QUERY, bytes([F.PROBE_PAYLOAD_0, F.PROBE_PAYLOAD_1]))


def login_request(password="admin-password", name=F.ADMIN_NAME):
    payload = name_field(name) + password_plain(password) + struct.pack("<I", 7)
    return request(F.MSG_LOGIN, payload + bytes(F.LOGIN_REQUEST_SIZE - F.FRAME_HEADER_SIZE - len(payload)))


def logout_request():
    return request(F.MSG_LOGOUT, name_field(F.ADMIN_NAME) * 2)


def add_request(name, password):
    payload = name_field(name) + password_plain(password)
    return request(F.MSG_ADD_USER, payload + bytes(F.ADD_USER_REQUEST_SIZE - F.FRAME_HEADER_SIZE - len(payload)))


def update_request(name, new_name=None, password=None):
    new = name_field(new_name) if new_name else bytes(F.NAME_FIELD_SIZE)
    secret = password_plain(password) if password is not None else bytes(F.PASSWORD_BODY_BYTES)
    payload = name_field(name) + new + secret
    return request(F.MSG_UPDATE_USER,
                   payload + bytes(F.UPDATE_USER_REQUEST_SIZE - F.FRAME_HEADER_SIZE - len(payload)))


def delete_request(name):
    return request(F.MSG_DELETE_USER, name_field(name))


def assign_request(name, entries):
    return request(F.MSG_RIGHTS_TABLE, name_field(name) + b"".join(entries), long_form=True)


def control_request(name, mode):
    return request(F.MSG_RIGHTS_CONTROL, bytes([mode]) + name_field(name))


def list_request(selector):
    return request(F.MSG_LIST_QUERY, bytes([selector]))


SESSION, ENCRYPT, LOGIN, FIX_LENGTH = 1, 2, 4, 8


def frames(*items):
    """A manager input: (flags, frame) pairs, each as flags, length, bytes."""
    out = bytearray()
    for flags, item in items:
        out += bytes([flags]) + struct.pack(">H", len(item)) + item
    return bytes(out)


def corpora():
    ACK, ADMIN_ACK = F.MSG_ACK, F.MSG_ADMIN_ACK
    USERS, SERVERS = F.MSG_USER_LIST, F.MSG_SERVER_LIST
    LOGOUT_OP, UPDATE_OP, ADD_OP = F.ADMIN_ACK_OP_LOGOUT, F.ACK_OP_UPDATE_USER, F.ACK_OP_ADD_USER
    accepted = manager_info(1, (6, 1, 0, 0))
    c = {}
    c["fuzz_login"] = {
        "accepted": seed(accepted, login_reply(1)),
        "accepted_in_pieces": seed(accepted, login_reply(1), chunk=23),
        "refused_status": seed(accepted, login_reply(4)),
        "other_name_echo": seed(accepted, login_reply(1, "root")),
        "too_old": seed(manager_info(1, (6, 0, 0, 4)), login_reply(1)),
        "oldest_accepted": seed(manager_info(1, (6, 0, 0, 5)), login_reply(1)),
        "other_rule_accepted": seed(manager_info(2, (3, 0, 0, 0)), login_reply(1)),
        "other_rule_too_old": seed(manager_info(0, (2, 255, 255, 255)), login_reply(1)),
        "probe_cut_short": seed(accepted[:40], login_reply(1)),
        "surplus_bytes": seed(accepted + b"\x00" * 9, login_reply(1) + b"extra"),
        "wrong_command": seed(ack(ACK, ADD_OP, 1), login_reply(1)),
        "no_heap_for_probe": seed(accepted, login_reply(1), fail=1),
        "no_heap_for_login": seed(accepted, login_reply(1), fail=2),
    }
    c["fuzz_logout"] = {
        "accepted": seed(ack(ADMIN_ACK, LOGOUT_OP, 1)),
        "refused": seed(ack(ADMIN_ACK, LOGOUT_OP, 3)),
        "wrong_operation": seed(ack(ADMIN_ACK, UPDATE_OP, 1)),
        "plain_ack": seed(ack(ACK, LOGOUT_OP, 1)),
        "header_only": seed(short_frame(ADMIN_ACK, b"")),
        "no_heap": seed(ack(ADMIN_ACK, LOGOUT_OP, 1), fail=1),
    }
    for target, operation in (("fuzz_add_user", F.ACK_OP_ADD_USER), ("fuzz_delete_user", F.ACK_OP_DELETE_USER),
                              ("fuzz_clear_rights", F.ACK_OP_CLEAR_RIGHTS)):
        c[target] = {
            "accepted": seed(ack(ACK, operation, 1)),
            "refused": seed(ack(ACK, operation, 6)),
            "other_operation": seed(ack(ACK, (operation + 1) % 9, 1)),
            "status_only": seed(short_frame(ACK, bytes([operation]))),
            "in_pieces": seed(ack(ACK, operation, 1), chunk=21),
            "long_form": seed(long_frame(ACK, bytes([operation, 1]))),
            "no_heap": seed(ack(ACK, operation, 1), fail=1),
        }
    c["fuzz_update_user"] = {
        "both_accepted": seed(ack(ACK, UPDATE_OP, 1), ack(ACK, UPDATE_OP, 1)),
        "rename_refused": seed(ack(ACK, UPDATE_OP, 6), ack(ACK, UPDATE_OP, 1)),
        "password_refused": seed(ack(ACK, UPDATE_OP, 1), ack(ACK, UPDATE_OP, 9)),
        "add_acknowledged": seed(ack(ACK, ADD_OP, 1), ack(ACK, UPDATE_OP, 1)),
        "second_missing": seed(ack(ACK, UPDATE_OP, 1), b""),
        "no_heap_for_second": seed(ack(ACK, UPDATE_OP, 1), ack(ACK, UPDATE_OP, 1), fail=2),
    }
    c["fuzz_assign_rights"] = {
        "accepted": seed(rights_control(1)),
        "refused": seed(rights_control(10)),
        "other_user": seed(rights_control(1, "bob")),
        "cut_short": seed(short_frame(F.MSG_RIGHTS_CONTROL, bytes([1]) + name_field("alice")[:20])),
        "rights_table": seed(rights_table(0, status=1)),
        "no_heap": seed(rights_control(1), fail=1),
    }
    c["fuzz_get_rights"] = {
        "empty": seed(rights_table(0, status=1)),
        "empty_refused": seed(rights_table(0, status=9)),
        "no_status": seed(rights_table(0)),
        "three": seed(rights_table(3)),
        "two_and_tail": seed(rights_table(2, tail=b"\x01\x02\x03\x04\x05")),
        "limit": seed(rights_table(F.RIGHTS_FETCH_MAX)),
        "over_limit": seed(rights_table(F.RIGHTS_FETCH_MAX + 1)),
        "short_form": seed(short_frame(F.MSG_RIGHTS_TABLE, name_field("alice") + bytes([1]))),
        "other_user": seed(rights_table(2, "bob")),
        "in_pieces": seed(rights_table(40), chunk=33),
        "no_heap_for_reply": seed(rights_table(3), fail=1),
        "no_heap_for_node": seed(rights_table(3), fail=3),
    }
    c["fuzz_user_list"] = {
        "empty": seed(list_reply(USERS, [], status=1)),
        "empty_refused": seed(list_reply(USERS, [], status=7)),
        "header_only": seed(list_reply(USERS, [])),
        "three": seed(list_reply(USERS, [user_entry(i) for i in range(3)])),
        "one_and_tail": seed(list_reply(USERS, [user_entry(7)], tail=bytes(60))),
        "limit": seed(list_reply(USERS, [user_entry(i) for i in range(F.USER_LIST_MAX)])),
        "over_limit": seed(list_reply(USERS, [user_entry(i) for i in range(F.USER_LIST_MAX + 1)])),
        "short_form": seed(short_frame(USERS, bytes([1]))),
        "server_list": seed(list_reply(SERVERS, [server_entry(0)])),
        "in_pieces": seed(list_reply(USERS, [user_entry(i) for i in range(20)]), chunk=100),
        "no_heap_for_reply": seed(list_reply(USERS, [user_entry(i) for i in range(3)]), fail=1),
        "no_heap_for_node": seed(list_reply(USERS, [user_entry(i) for i in range(3)]), fail=2),
    }
    c["fuzz_server_list"] = {
        "empty": seed(list_reply(SERVERS, [], status=1)),
        "empty_refused": seed(list_reply(SERVERS, [], status=7)),
        "three": seed(list_reply(SERVERS, [server_entry(i) for i in range(3)])),
        "limit": seed(list_reply(SERVERS, [server_entry(i) for i in range(F.SERVER_LIST_MAX)])),
        "over_limit": seed(list_reply(SERVERS, [server_entry(i) for i in range(F.SERVER_LIST_MAX + 1)])),
        "short_form": seed(short_frame(SERVERS, server_entry(1))),
        "user_list": seed(list_reply(USERS, [user_entry(1)])),
        "in_pieces": seed(list_reply(SERVERS, [server_entry(i) for i in range(30)]), chunk=64),
        "no_heap_for_node": seed(list_reply(SERVERS, [server_entry(i) for i in range(3)]), fail=4),
    }
    entries = [rights_entry(i) for i in range(3)]
    users, servers = F.LIST_SELECT_USERS, F.LIST_SELECT_SERVERS
    get, clear = F.RIGHTS_MODE_GET, F.RIGHTS_MODE_CLEAR
    c["fuzz_manager_requests"] = {
        "whole_session": frames(
            (0, probe_request()), (LOGIN, b""),
            (SESSION | ENCRYPT, add_request("alice", "alice-pass")),
            (SESSION, list_request(users)), (SESSION, list_request(servers)),
            (SESSION, assign_request("alice", entries)), (SESSION, control_request("alice", get)),
            (SESSION, update_request("alice", new_name="alicia")),
            (SESSION | ENCRYPT, update_request("alicia", password="")),
            (SESSION, control_request("alicia", clear)), (SESSION, delete_request("alicia")),
            (SESSION, logout_request())),
        "login_in_clear": frames((ENCRYPT, login_request()), (SESSION, list_request(users))),
        "login_refused": frames((ENCRYPT, login_request("wrong-password")), (SESSION, list_request(users))),
        "no_session": frames((0, add_request("bob", "bob-password")), (0, list_request(users)),
                             (0, control_request("bob", get)), (0, logout_request())),
        "session_limit": frames(*[(LOGIN, b"")] * 4),
        "bad_rights": frames((LOGIN, b""), (SESSION | ENCRYPT, add_request("carol", "")),
                             (SESSION, assign_request("carol", [bytes(8) + b"\x01\x00", rights_entry(1)[:8] + b"\x03\x00"]))),
        "long_rights_table": frames((LOGIN, b""), (SESSION | ENCRYPT, add_request("dave", "dave-pass")),
                                    (SESSION, assign_request("dave", [rights_entry(i) for i in range(1025)]))),
        "wrong_length": frames((FIX_LENGTH, probe_request() + b"\x00"),
                               (0, probe_request()[:F.PROBE_REQUEST_SIZE - 1])),
    }
    key = bytes.fromhex("0123456789abcdeffedcba987654321089abcdef01234567")
    assert len(key) == F.PASSWORD_KEY_SIZE
    c["fuzz_credentials"] = {
        "name_admin": b"\x00" + F.ADMIN_NAME.encode("utf-16-be"),
        "name_15_units": b"\x00" + ("x" * F.NAME_UNITS).encode("utf-16-be"),
        "name_16_units": b"\x00" + ("y" * (F.NAME_UNITS + 1)).encode("utf-16-be"),
        "name_wide_units": b"\x00" + "\u00e9\u4e2d\uffff".encode("utf-16-be"),
        "field_admin": b"\x01" + name_field(F.ADMIN_NAME),
        "field_gap": b"\x01" + name_field("ab")[:4] + bytes(2) + "cd".encode("utf-16-be") + bytes(20),
        "widen_admin": b"\x02" + F.ADMIN_NAME.encode(),
        "widen_30": b"\x02" + b"v" * 30,
        "widen_31": b"\x02" + b"w" * 31,
        "widen_high_bytes": b"\x02\xe9\x80\xff",
        "password_empty": b"\x03" + key + b"\x00",
        "password_15": b"\x03" + key + b"\x0a" + "fifteen-units-x".encode("utf-16-be"),
        "password_6": b"\x03" + key + b"\x01" + "secret".encode("utf-16-be"),
        "key_text": b"\x04" + key.hex().encode(),
        "key_text_spaced": b"\x04 \t" + key.hex().upper().encode() + b"\n",
        "key_text_short": b"\x04" + key.hex()[:46].encode(),
        "key_text_bad_digit": b"\x04" + key.hex()[:47].encode() + b"g",
    }
    return c


def write(root):
    for target, seeds in corpora().items():
        folder = os.path.join(root, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
    return 0


def check(root):
    """0 when root holds exactly the seeds this script makes; 1 otherwise,
    with each difference named."""
    problems = []
    made = corpora()
    for target, seeds in made.items():
        folder = os.path.join(root, target)
        present = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        for name, data in seeds.items():
            path = os.path.join(folder, name)
            if name not in present:
                problems.append(f"{target}/{name}: missing")
                continue
            with open(path, "rb") as held:
                if held.read() != data:
                    problems.append(f"{target}/{name}: differs from what make_corpus.py makes")
        problems += [f"{target}/{name}: not made by make_corpus.py" for name in sorted(present - set(seeds))]
    if os.path.isdir(root):
        problems += [f"{target}: a folder of no target" for target in sorted(set(os.listdir(root)) - set(made))]
    for problem in problems:
        print(f"fuzz corpus stale: {problem}", file=sys.stderr)
    if problems:
        print("run fuzz/make_corpus.py and commit fuzz/corpus/", file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if argv == ["--check"]:
        return check(CORPUS)
    if argv:
        print("usage: make_corpus.py [--check]", file=sys.stderr)
        return 2
    return write(CORPUS)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
