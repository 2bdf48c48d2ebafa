"""Another writer of property lists, for the store's tests: Python's plistlib.

    foreign_plist.py make CASE OUT          writes the file of CASE
    foreign_plist.py compare BEFORE AFTER KEY
        reads both files with plistlib and exits 1, naming each difference, unless AFTER holds
        KEY as true and every other value of BEFORE exactly as it was, type and value.
    foreign_plist.py dump FILE              prints each top-level key and its value as read

Values that plistlib cannot write (integers beyond 64 bits, 8-bit strings with Latin-1 bytes,
lone surrogates) are made by writing a stand-in value and replacing its bytes.
"""

import datetime
import plistlib
import sys

SETTINGS = {
    "Enabled": True,
    "delayTime": 30,
    "lockEnabled": True,
    "minRate": 2,
    "programs": [{"onTime": "07:05", "offTime": "22:30", "days": ["M", "Tu"]}],
}


def binary(values, replace=()):
    data = plistlib.dumps({**SETTINGS, **values}, fmt=plistlib.FMT_BINARY)
    for old, new in replace:
        assert data.count(old) == 1, (old, data)
        data = data.replace(old, new)
    return data


def int16(v):
    """A 16-byte integer object."""
    return b"\x14" + v.to_bytes(16, "big", signed=True)


def xml(values):
    return plistlib.dumps({**SETTINGS, **values}, fmt=plistlib.FMT_XML)


def utf16_xml(order):
    text = xml({"name": "Gr\u00fc\u00dfe \U0001F600"}).decode("utf-8")
    return ("\ufeff" + text.replace('encoding="UTF-8"', 'encoding="UTF-16"')).encode(order)


CASES = {
    # Values a write used to damage.
    "wide-values": lambda: binary(
        {
            "future": datetime.datetime(4001, 1, 1),
            "later": datetime.datetime(2100, 1, 1),
            "past": datetime.datetime(1900, 1, 1),
            "micro": datetime.datetime(2023, 6, 1, 12, 0, 0, 123457),
            "uint64max": 2**64 - 1,
            "two63": 2**63,
            "minint64": -(2**63),
            "nul": "a\0b",
            "wide": 2**64 - 3,
            "wideNegative": 2**64 - 4,
            "nested": {"list": [2**64 - 1, datetime.datetime(4001, 1, 1), "a\0b"]},
        },
        replace=[(int16(2**64 - 3), int16(2**100)), (int16(2**64 - 4), int16(-(2**100) - 5))],
    ),
    # Values a writer used to refuse.
    "utf16-with-nul": lambda: binary({"text": "\0\u00e9"}),
    "date-2100-fraction": lambda: binary({"when": datetime.datetime(2100, 6, 1, 12, 0, 0, 250000)}),
    "date-1900-fraction": lambda: binary({"when": datetime.datetime(1900, 6, 1, 12, 0, 0, 250001)}),
    "latin1-bytes": lambda: binary({"text": "cafx"}, replace=[(b"Tcafx", b"Tcaf\xe9")]),
    "lone-surrogate": lambda: binary(
        {"text": "\u00e9\u0101"}, replace=[(b"\x62\x00\xe9\x01\x01", b"\x62\x00\xe9\xd8\x00")]
    ),
    "xml-surrogate": lambda: xml({"text": "xMARKy"}).replace(b"MARK", b"&#xD800;"),
    # Files that used to read as empty.
    "uid": lambda: binary({"archived": plistlib.UID(7), "delayTime": plistlib.UID(12)}),
    "xml-bom": lambda: b"\xef\xbb\xbf" + xml({"name": "Gr\u00fc\u00dfe"}),
    "xml-utf16le": lambda: utf16_xml("utf-16-le"),
    "xml-utf16be": lambda: utf16_xml("utf-16-be"),
    # 2.2 MB: millions of references to the few integer objects plistlib stores once each.
    "many-integers": lambda: binary({"numbers": [i % 100 for i in range(2_200_000)]}),
}


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def compare(before_path, after_path, key):
    with open(before_path, "rb") as f:
        before = plistlib.load(f)
    with open(after_path, "rb") as f:
        after = plistlib.load(f)
    problems = []
    if after.get(key) is not True:
        problems.append(f"{key}: {after.get(key)!r}, not True")
    for k in sorted(set(before) | set(after)):
        if k == key:
            continue
        if k not in after:
            problems.append(f"{k}: lost (was {before[k]!r})")
        elif k not in before:
            problems.append(f"{k}: added ({after[k]!r})")
        elif not same(before[k], after[k]):
            problems.append(f"{k}: {before[k]!r} became {after[k]!r}")
    for p in problems:
        print(p)
    return 1 if problems else 0


def shown(v):
    if isinstance(v, bytes) and len(v) > 16:
        return f"bytes({len(v)})"
    if isinstance(v, list) and len(v) > 8:
        return f"list({len(v)}) {v[0]!r}..{v[-1]!r}"
    return repr(v)


def dump(path):
    with open(path, "rb") as f:
        values = plistlib.load(f)
    for k in sorted(values):
        print(f"{k}: {shown(values[k])}")
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "make":
        with open(argv[2], "wb") as f:
            f.write(CASES[argv[1]]())
        return 0
    if len(argv) == 2 and argv[0] == "dump":
        return dump(argv[1])
    if len(argv) == 4 and argv[0] == "compare":
        return compare(argv[1], argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
