#!/usr/bin/env python3
"""Prints every value of a registry file as: key path, value name, type, text (hex).

An outside reading of the file, independent of the code that wrote it."""
import sys
import xml.etree.ElementTree as ET


def walk(elem, path, out):
    for child in elem:
        tag = child.tag.lower()
        ident = next((v for k, v in child.attrib.items() if k.lower() == "id"), "")
        if tag == "branch":
            walk(child, path + [ident], out)
        elif tag == "key":
            typ = next((v for k, v in child.attrib.items() if k.lower() == "type"), "")
            text = "".join(child.itertext())
            out.append("%s\t%s\t%s\t%s" % ("\\".join(path).encode().hex(),
                                           ident.encode().hex(), typ, text.encode().hex()))


root = ET.parse(sys.argv[1]).getroot()
lines = []
walk(root, [], lines)
print("\n".join(lines))
