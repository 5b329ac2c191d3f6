#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

Each seed holds the replies that a manager sends for the target's operation,
in the input layout of fuzz/support/harness.h: byte 0 caps each receive (0: no
cap), byte 1 names the allocation that the heap refuses (0: none), then the
replies, every one but the last preceded by its length (16 bits, high byte
first). The manager target has a layout of its own (see frames below). The frames follow the manager protocol: accepted replies,
refusals, replies of the wrong kind, and the boundaries of the length rules.

    fuzz/make_corpus.py            rewrite the corpora beside this script
"""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_MANAGER = bytes([0x01, 0x20, 0x11, 0x00, 0x00, 0x00, 0x78, 0x00])
MANAGER = bytes([0x4D, 0x47, 0x52, 0x00, 0x00, 0x00, 0x00, 0x01])
CLIENT = bytes([0x43, 0x4C, 0x49, 0x00, 0x00, 0x00, 0x00, 0x2A])


def name_field(name):
    units = name.encode("utf-16-be")
    assert len(units) <= 30
    return units + bytes(30 - len(units))


def short_frame(command, payload, sender=MANAGER, receiver=CLIENT):
    total = 20 + len(payload)
    assert total <= 257
    return bytes([0, 0, total - 3, command]) + sender + receiver + payload


def long_frame(command, payload, sender=MANAGER, receiver=CLIENT):
    total = 20 + len(payload)
    return struct.pack(">H", total - 3) + bytes([0xFF, command]) + sender + receiver + payload


def manager_info(rule, version):
    # 66 bytes: byte 12 selects the version rule, bytes 62-65 hold the version.
    frame = bytearray(short_frame(0x8C, bytes(46), sender=DEFAULT_MANAGER, receiver=bytes(8)))
    frame[12] = rule
    frame[62:66] = bytes(version)
    return bytes(frame)


def login_reply(status, name="admin"):
    return short_frame(0x83, name_field(name) + bytes([status]))


def ack(command, operation, status):
    return short_frame(command, bytes([operation, status]))


def rights_control(status, name="alice"):
    return short_frame(0x6C, bytes([status]) + name_field(name))


def rights_entry(i):
    return bytes([0x10, 0, 0, 0, 0, 0, (i >> 8) & 0xFF, i & 0xFF, i % 3, 0x5A])


def rights_table(count, name="alice", status=None, tail=b""):
    body = name_field(name) + b"".join(rights_entry(i) for i in range(count))
    if count == 0 and status is not None:
        body += bytes([status])
    return long_frame(0x67, body + tail)


def user_entry(i):
    name = "user%d" % i if i % 7 else "fifteen-units-%d" % (i % 10)
    return name_field(name[:15]) + bytes(range(31))


def server_entry(i):
    return name_field("srv-%d" % i) + struct.pack("<II", 0x01020304 + i, 0x05060708 ^ i)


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
def request(command, payload, sender=bytes(8), receiver=DEFAULT_MANAGER, long_form=False):
    total = 20 + len(payload)
    if long_form:
        head = struct.pack(">H", total - 3) + bytes([0xFF, command])
    else:
        head = bytes([0, 0, total - 3, command])
    return head + sender + receiver + payload


def password_plain(text):
    """A password field in clear, for the manager target's flag 2: block bytes
    0-29 in the body; bytes 30-31, which go to frame bytes 0-1, are zero."""
    units = text.encode("utf-16-be")
    return units + bytes(30 - len(units))


def probe_request():
    return request(0x80, bytes([1, 12]))


def login_request(password="admin-password", name="admin"):
    return request(0x82, name_field(name) + password_plain(password) + struct.pack("<I", 7) + bytes(2))


def logout_request():
    return request(0x89, name_field("admin") * 2)


def add_request(name, password):
    return request(0x62, name_field(name) + password_plain(password) + bytes(1))


def update_request(name, new_name=None, password=None):
    new = name_field(new_name) if new_name else bytes(30)
    secret = password_plain(password) if password is not None else bytes(30)
    return request(0x63, name_field(name) + new + secret + bytes(1))


def delete_request(name):
    return request(0x64, name_field(name))


def assign_request(name, entries):
    return request(0x67, name_field(name) + b"".join(entries), long_form=True)


def control_request(name, mode):
    return request(0x6C, bytes([mode]) + name_field(name))


def list_request(selector):
    return request(0x60, bytes([selector]))


SESSION, ENCRYPT, LOGIN, FIX_LENGTH = 1, 2, 4, 8


def frames(*items):
    """A manager input: (flags, frame) pairs, each as flags, length, bytes."""
    out = bytearray()
    for flags, frame in items:
        out += bytes([flags]) + struct.pack(">H", len(frame)) + frame
    return bytes(out)


def corpora():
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
        "wrong_command": seed(ack(0x61, 7, 1), login_reply(1)),
        "no_heap_for_probe": seed(accepted, login_reply(1), fail=1),
        "no_heap_for_login": seed(accepted, login_reply(1), fail=2),
    }
    c["fuzz_logout"] = {
        "accepted": seed(ack(0x81, 7, 1)),
        "refused": seed(ack(0x81, 7, 3)),
        "wrong_operation": seed(ack(0x81, 6, 1)),
        "plain_ack": seed(ack(0x61, 7, 1)),
        "header_only": seed(short_frame(0x81, b"")),
        "no_heap": seed(ack(0x81, 7, 1), fail=1),
    }
    for target, operation in (("fuzz_add_user", 7), ("fuzz_delete_user", 8), ("fuzz_clear_rights", 0)):
        c[target] = {
            "accepted": seed(ack(0x61, operation, 1)),
            "refused": seed(ack(0x61, operation, 6)),
            "other_operation": seed(ack(0x61, (operation + 1) % 9, 1)),
            "status_only": seed(short_frame(0x61, bytes([operation]))),
            "in_pieces": seed(ack(0x61, operation, 1), chunk=21),
            "long_form": seed(long_frame(0x61, bytes([operation, 1]))),
            "no_heap": seed(ack(0x61, operation, 1), fail=1),
        }
    c["fuzz_update_user"] = {
        "both_accepted": seed(ack(0x61, 6, 1), ack(0x61, 6, 1)),
        "rename_refused": seed(ack(0x61, 6, 6), ack(0x61, 6, 1)),
        "password_refused": seed(ack(0x61, 6, 1), ack(0x61, 6, 9)),
        "add_acknowledged": seed(ack(0x61, 7, 1), ack(0x61, 6, 1)),
        "second_missing": seed(ack(0x61, 6, 1), b""),
        "no_heap_for_second": seed(ack(0x61, 6, 1), ack(0x61, 6, 1), fail=2),
    }
    c["fuzz_assign_rights"] = {
        "accepted": seed(rights_control(1)),
        "refused": seed(rights_control(10)),
        "other_user": seed(rights_control(1, "bob")),
        "cut_short": seed(short_frame(0x6C, bytes([1]) + name_field("alice")[:20])),
        "rights_table": seed(rights_table(0, status=1)),
        "no_heap": seed(rights_control(1), fail=1),
    }
    c["fuzz_get_rights"] = {
        "empty": seed(rights_table(0, status=1)),
        "empty_refused": seed(rights_table(0, status=9)),
        "no_status": seed(rights_table(0)),
        "three": seed(rights_table(3)),
        "two_and_tail": seed(rights_table(2, tail=b"\x01\x02\x03\x04\x05")),
        "limit": seed(rights_table(1024)),
        "over_limit": seed(rights_table(1025)),
        "short_form": seed(short_frame(0x67, name_field("alice") + bytes([1]))),
        "other_user": seed(rights_table(2, "bob")),
        "in_pieces": seed(rights_table(40), chunk=33),
        "no_heap_for_reply": seed(rights_table(3), fail=1),
        "no_heap_for_node": seed(rights_table(3), fail=3),
    }
    c["fuzz_user_list"] = {
        "empty": seed(list_reply(0x69, [], status=1)),
        "empty_refused": seed(list_reply(0x69, [], status=7)),
        "header_only": seed(list_reply(0x69, [])),
        "three": seed(list_reply(0x69, [user_entry(i) for i in range(3)])),
        "one_and_tail": seed(list_reply(0x69, [user_entry(7)], tail=bytes(60))),
        "limit": seed(list_reply(0x69, [user_entry(i) for i in range(295)])),
        "over_limit": seed(list_reply(0x69, [user_entry(i) for i in range(296)])),
        "short_form": seed(short_frame(0x69, bytes([1]))),
        "server_list": seed(list_reply(0x6B, [server_entry(0)])),
        "in_pieces": seed(list_reply(0x69, [user_entry(i) for i in range(20)]), chunk=100),
        "no_heap_for_reply": seed(list_reply(0x69, [user_entry(i) for i in range(3)]), fail=1),
        "no_heap_for_node": seed(list_reply(0x69, [user_entry(i) for i in range(3)]), fail=2),
    }
    c["fuzz_server_list"] = {
        "empty": seed(list_reply(0x6B, [], status=1)),
        "empty_refused": seed(list_reply(0x6B, [], status=7)),
        "three": seed(list_reply(0x6B, [server_entry(i) for i in range(3)])),
        "limit": seed(list_reply(0x6B, [server_entry(i) for i in range(1024)])),
        "over_limit": seed(list_reply(0x6B, [server_entry(i) for i in range(1025)])),
        "short_form": seed(short_frame(0x6B, server_entry(1))),
        "user_list": seed(list_reply(0x69, [user_entry(1)])),
        "in_pieces": seed(list_reply(0x6B, [server_entry(i) for i in range(30)]), chunk=64),
        "no_heap_for_node": seed(list_reply(0x6B, [server_entry(i) for i in range(3)]), fail=4),
    }
    entries = [rights_entry(i) for i in range(3)]
    c["fuzz_manager_requests"] = {
        "whole_session": frames(
            (0, probe_request()), (LOGIN, b""),
            (SESSION | ENCRYPT, add_request("alice", "alice-pass")),
            (SESSION, list_request(4)), (SESSION, list_request(5)),
            (SESSION, assign_request("alice", entries)), (SESSION, control_request("alice", 1)),
            (SESSION, update_request("alice", new_name="alicia")),
            (SESSION | ENCRYPT, update_request("alicia", password="")),
            (SESSION, control_request("alicia", 0)), (SESSION, delete_request("alicia")),
            (SESSION, logout_request())),
        "login_in_clear": frames((ENCRYPT, login_request()), (SESSION, list_request(4))),
        "login_refused": frames((ENCRYPT, login_request("wrong-password")), (SESSION, list_request(4))),
        "no_session": frames((0, add_request("bob", "bob-password")), (0, list_request(4)),
                             (0, control_request("bob", 1)), (0, logout_request())),
        "session_limit": frames(*[(LOGIN, b"")] * 4),
        "bad_rights": frames((LOGIN, b""), (SESSION | ENCRYPT, add_request("carol", "")),
                             (SESSION, assign_request("carol", [bytes(8) + b"\x01\x00", rights_entry(1)[:8] + b"\x03\x00"]))),
        "long_rights_table": frames((LOGIN, b""), (SESSION | ENCRYPT, add_request("dave", "dave-pass")),
                                    (SESSION, assign_request("dave", [rights_entry(i) for i in range(1025)]))),
        "wrong_length": frames((FIX_LENGTH, probe_request() + b"\x00"), (0, probe_request()[:21])),
    }
    key = bytes.fromhex("0123456789abcdeffedcba987654321089abcdef01234567")
    c["fuzz_credentials"] = {
        "name_admin": b"\x00" + "admin".encode("utf-16-be"),
        "name_15_units": b"\x00" + ("x" * 15).encode("utf-16-be"),
        "name_16_units": b"\x00" + ("y" * 16).encode("utf-16-be"),
        "name_wide_units": b"\x00" + "\u00e9\u4e2d\uffff".encode("utf-16-be"),
        "field_admin": b"\x01" + name_field("admin"),
        "field_gap": b"\x01" + name_field("ab")[:4] + bytes(2) + "cd".encode("utf-16-be") + bytes(20),
        "widen_admin": b"\x02admin",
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


def main():
    root = os.path.join(HERE, "corpus")
    for target, seeds in corpora().items():
        folder = os.path.join(root, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
