#!/usr/bin/env python3
"""Compares the compiled interface identifiers with the table.

    check_identifiers.py PRINTER TABLE

Each IID of the table, read as a GUID by the uuid module, must equal the
compiled _GUID field by field (Data1..Data3 the first three fields, Data4 the
last eight bytes); every registration name must be compiled exactly as the
table has it, and the names must differ without regard to case.
"""

import re
import subprocess
import sys
import uuid


def main(printer, table):
    iids, names = {}, {}
    with open(table, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0]
            m = re.match(r"(?:interface|iid)\s+(\w+)\s+(\{[0-9A-Fa-f-]+\})", line)
            if m:
                iids[m.group(1)] = m.group(2)
                r = re.search(r'registered\s+"([^"]+)"', line)
                if r:
                    names[m.group(1)] = r.group(1)
    failures = []
    if len(iids) != 14:
        failures.append("the table has %d identifiers, not 13 interfaces and IUnknown" % len(iids))
    if len(names) != 8:
        failures.append("the table has %d registration names, not 8" % len(names))
    if len({n.lower() for n in names.values()}) != len(names):
        failures.append("registration names are not distinct without regard to case")

    out = subprocess.run([printer], check=True, capture_output=True, text=True).stdout
    compiled_iids, compiled_names = {}, {}
    for line in out.splitlines():
        words = line.split()
        if words[0] == "IID":
            compiled_iids[words[1]] = words[2:]
        elif words[0] == "NAME":
            compiled_names[words[1]] = words[2]

    for name, text in iids.items():
        u = uuid.UUID(text)
        want = ["%08x" % u.time_low, "%04x" % u.time_mid, "%04x" % u.time_hi_version, u.bytes[8:].hex()]
        got = compiled_iids.get(name)
        if got != want:
            failures.append("%s: table %s gives %s, compiled %s" % (name, text, want, got))
    for name in set(compiled_iids) - set(iids):
        failures.append("%s: compiled but not in the table" % name)
    if compiled_names != names:
        failures.append("registration names: table %s, compiled %s" % (names, compiled_names))

    for f in failures:
        print(f)
    print("%d identifiers and %d names checked, %d failures" % (len(iids), len(names), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
