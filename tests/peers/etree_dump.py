#!/usr/bin/python3
"""Prints, for each XML file given, the tree the object store's reader must
build from it, computed from the tree xml.etree builds from the same text.

The store's model: an element holding elements (or nothing) becomes a node
whose text is its "name" attribute, whose id is its "id" attribute and whose
other attributes are kept; an element holding text becomes a child node with
that text (leading white space dropped) and without attributes. Children are
keyed by tag; "entry" and "member" always, and repeated tags, get "___<n>"
from the parent's shared counter.

Output per file: "== <file>", then one line per node:
<two blanks per depth><key>\t<tag>\t<text>\t<id>\t<attr=value;...>
"""
import sys
import xml.etree.ElementTree as ET

WS = " \t\r\n"


def esc(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t").replace("\r", "\\r")


class Node:
    def __init__(self, tag, text, ident, attrs):
        self.tag, self.text, self.id, self.attrs = tag, text, ident, attrs
        self.children, self.keys, self.dup = [], set(), 0

    def add(self, child):
        if child.tag in ("entry", "member"):
            key = "%s___%d" % (child.tag, self.dup)
            self.dup += 1
        else:
            key = child.tag
        while key in self.keys:
            key = "%s___%d" % (child.tag, self.dup)
            self.dup += 1
        self.keys.add(key)
        self.children.append((key, child))


def blank(text):
    return not (text or "").strip(WS)


def element_node(e):
    attrs = dict(e.attrib)
    text = attrs.pop("name", "")
    ident = attrs.pop("id", None)
    return Node(e.tag, text, -1 if ident is None else int(ident) & 0xFFFFFFFF, attrs)


def fill(node, e):
    if not blank(e.text):
        raise SystemExit("mixed content in <%s>" % e.tag)
    for c in e:
        if not blank(c.tail):
            raise SystemExit("mixed content after <%s>" % c.tag)
        if len(c):
            child = element_node(c)
            node.add(child)
            fill(child, c)
        elif not blank(c.text):
            node.add(Node(c.tag, c.text.lstrip(WS), -1, {}))
        else:
            node.add(element_node(c))


def dump(key, node, depth, out):
    attrs = ";".join("%s=%s" % (k, esc(v)) for k, v in sorted(node.attrs.items()))
    out.append("%s%s\t%s\t%s\t%d\t%s" % ("  " * depth, key, node.tag, esc(node.text), node.id, attrs))
    for k, child in node.children:
        dump(k, child, depth + 1, out)


def main():
    sys.setrecursionlimit(10000)
    out = []
    for path in sys.argv[1:]:
        e = ET.parse(path).getroot()
        attrs = dict(e.attrib)
        attrs.pop("name", None)
        ident = attrs.pop("id", None)
        root = Node(e.tag, e.tag, -1 if ident is None else int(ident) & 0xFFFFFFFF, attrs)
        if len(e):
            fill(root, e)
        elif not blank(e.text):
            root.add(Node(e.tag, e.text.lstrip(WS), -1, {}))
        out.append("== " + path)
        dump("-", root, 0, out)
    sys.stdout.write("\n".join(out) + "\n")


main()
