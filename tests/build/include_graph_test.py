#!/usr/bin/env python3
"""The include graph of the service library keeps its one-way rules.

The service's sources are split into folders by concern. Includes name the
folder a header lives in ("tunnel/CKovNATTunnelVPN.h"); the library's own
folder is its one include directory, so a bare name of one of its headers
does not compile. Nothing but this test stops a file from reaching into a
folder it should not know. Each rule below names who may include whom; a new include that
breaks one fails here with the file, the line and the rule.

Usage: include_graph_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# The tunnel folder is the bottom layer (a library of its own): it reaches
# the service, the gateway sessions and the rest only through interfaces of
# its own that they implement.
ABOVE_TUNNEL = ("service", "gateway", "portal", "hip", "periphery", "certs", "config")

# The whole order: which folder may include which other, and nothing else.
# The service builds every part; the parts stand on the gateway sessions,
# the portal configuration's model (config/) and the certificate checks,
# which stand on the tunnel; host information stands on the gateway
# sessions, the portal stage on both. The order has no cycle (checked
# below): no folder includes one that includes it back.
MAY_INCLUDE = {
    "tunnel": set(),
    "certs": {"tunnel"},
    "config": {"tunnel"},
    "gateway": {"tunnel", "certs", "config"},
    "hip": {"tunnel", "config", "gateway"},
    "portal": {"tunnel", "certs", "config", "gateway", "hip"},
    "periphery": {"tunnel", "config", "gateway"},
    "service": {"tunnel", "certs", "config", "gateway", "hip", "portal", "periphery"},
}


def cycle_in_order():
    """A folder that reaches itself through the order, else None."""
    def reaches(start, folder, seen):
        for below in MAY_INCLUDE.get(folder, ()):
            if below == start or (below not in seen and reaches(start, below, seen | {below})):
                return True
        return False
    return next((folder for folder in MAY_INCLUDE if reaches(folder, folder, {folder})), None)


def concern(path, root):
    """The folder a file belongs to, and whether it is a Windows-only piece."""
    parts = path.relative_to(root).parts
    return parts[0], "win10" in parts[1:-1]


def violations(root):
    headers = {}
    for header in root.rglob("*.h"):
        headers[header.relative_to(root).as_posix()] = concern(header, root)
    found = []
    for source in sorted(list(root.rglob("*.cpp")) + list(root.rglob("*.h"))):
        folder, windows_only = concern(source, root)
        text = source.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) not in headers:
                continue
            name = pathlib.PurePosixPath(match.group(1)).name
            target, target_windows_only = headers[match.group(1)]
            where = f"{source.relative_to(root)}:{number}: includes {name} ({target}/)"
            if target_windows_only and not windows_only:
                found.append(f"{where}: portable code includes a Windows-only piece")
            if target == folder:
                continue
            if target not in MAY_INCLUDE.get(folder, ()):
                found.append(f"{where}: {folder}/ may not include {target}/")
            if target == "periphery" and folder != "service":
                found.append(f"{where}: only the service drives the periphery")
            if folder == "tunnel" and target in ABOVE_TUNNEL:
                found.append(f"{where}: the tunnel folder knows the layers above only through its interfaces")
    return found


def main():
    root = pathlib.Path(sys.argv[1]) / "libs" / "kovms" / "kovmsservice"
    folders = sorted(p.name for p in root.iterdir() if p.is_dir())
    loose = sorted(p.name for p in root.iterdir() if p.suffix in (".cpp", ".h"))
    if loose:
        print("sources outside the concern folders:", ", ".join(loose))
        return 1
    unlisted = sorted(set(folders) - set(MAY_INCLUDE))
    if unlisted:
        print("folders missing from the order:", ", ".join(unlisted))
        return 1
    looping = cycle_in_order()
    if looping:
        print(f"the order lets {looping}/ include itself through other folders")
        return 1
    problems = violations(root)
    for problem in problems:
        print(problem)
    print(f"{len(problems)} broken rules in {', '.join(folders)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
