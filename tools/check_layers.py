#!/usr/bin/env python3
"""Checks that the tree's includes follow its layers.

Each folder may include headers only from the folders listed for it below (and
its own). The program (the files directly in app/) sits on top: nothing else in
the product includes its headers. Prints every include that breaks the table
and ends with status 1 when there is one.
"""
import os
import re
import sys

# Folder -> folders whose headers it may include. Lower layers come first.
ALLOWED = {
    'portability': [],
    'foundation': ['portability'],
    'net': ['portability', 'foundation'],
    'codecs': ['portability', 'foundation'],
    'interfaces': ['portability', 'foundation', 'net'],
    'sip/message': ['portability', 'foundation', 'net'],
    'settings': ['portability', 'foundation', 'net', 'sip/message'],
    'media/codecmodule': ['portability', 'foundation', 'codecs'],
    'media/ilbc': ['portability', 'foundation'],
    'media/codecwrappers': ['portability', 'foundation', 'settings', 'media/codecmodule', 'media/ilbc'],
    'media/rtp': ['portability', 'foundation', 'net', 'interfaces', 'settings'],
    'media/audio': ['portability', 'foundation', 'interfaces', 'settings', 'media/codecmodule'],
    'web': ['portability', 'foundation', 'net', 'interfaces', 'settings'],
    'nat': ['portability', 'foundation', 'net', 'interfaces', 'settings', 'web'],
    'sip/engine': ['portability', 'foundation', 'net', 'interfaces', 'settings', 'sip/message', 'nat'],
    'media': ['portability', 'foundation', 'net', 'interfaces', 'settings', 'media/codecmodule',
              'media/codecwrappers', 'media/rtp', 'media/ilbc', 'nat'],
    'playlist': ['portability', 'foundation', 'net', 'interfaces', 'settings', 'media/codecmodule', 'nat'],
    'ui': ['portability', 'foundation', 'net', 'interfaces', 'settings', 'sip/message'],
    'app': None,  # the program may include anything
}
PRODUCT = ('portability', 'foundation', 'net', 'settings', 'interfaces', 'app', 'sip', 'media', 'ui', 'nat', 'web', 'playlist', 'codecs')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit(path):
    """The layer a file of the tree belongs to: the most specific key of ALLOWED."""
    parts = path.split('/')
    for n in range(len(parts) - 1, 0, -1):
        key = '/'.join(parts[:n])
        if key in ALLOWED:
            return key
    return None


def allowed(source_unit, header):
    rules = ALLOWED[source_unit]
    if rules is None:
        return True
    header_unit = unit(header)
    if header_unit == source_unit or header in rules:
        return True
    return header_unit in rules


def table_faults():
    """Pairs of folders that may include each other, directly or round a cycle."""
    faults = []
    for start in ALLOWED:
        seen, todo = set(), [start]
        while todo:
            for below in ALLOWED.get(todo.pop()) or []:
                below = unit(below + '/x') or below
                if below == start:
                    faults.append(f'layer table: {start} may include itself round a cycle')
                    todo = []
                    break
                if below not in seen:
                    seen.add(below)
                    todo.append(below)
    return faults


def main(root):
    faults = table_faults()
    for top in PRODUCT:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith(('.cpp', '.h', '.inc')):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                source_unit = unit(path)
                if source_unit is None:
                    faults.append(f'{path}: its folder has no place in the layer table')
                    continue
                with open(os.path.join(root, path), errors='replace') as f:
                    text = f.read()
                for header in INCLUDE.findall(text):
                    if not os.path.exists(os.path.join(root, header)):
                        continue  # a system or generated header
                    if not allowed(source_unit, header):
                        faults.append(f'{path}: includes "{header}" ({unit(header)} is not below {source_unit})')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')))
