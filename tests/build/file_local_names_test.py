#!/usr/bin/env python3
"""No two files of one library define the same file-local name.

The unity build compiles a library's sources in batches, one translation
unit per batch. Two file-local definitions of one name (a function, variable
or type in an anonymous namespace, or a `static` function or variable at
namespace scope) then clash, or one file's call quietly picks the other
file's overload. A helper needed by two files lives once in a shared file of
the library; helpers doing different things get names saying what each does.
A clash fails here with both files, so no file needs to be kept out of the
unity build for it.

The parse is a simple one: comments, literals and preprocessor lines are
dropped, braces are followed to know whether a declaration stands at
namespace scope, and the declared name is the identifier before the first
`(`, `=`, `{`, `[` or `;` of the declaration (or after class/struct/enum).

Usage: file_local_names_test.py SOURCE_DIR
"""
import collections
import pathlib
import re
import sys

# Each library and the folders its sources are gathered from (the folders
# given to kov_library and the GLOBs in the CMakeLists.txt files).
LIBRARIES = {
    "kovplatform": ["platform/src"],
    "kovplatformhost": ["platform/hostlib/src"],
    "kovcommon": ["libs/common/src", "libs/common/src/win10", "libs/common/src/ssl",
                  "libs/common/src/ipsec"],
    "win10common": ["win10/common"],
    "kovmscommon": ["libs/kovms/common"],
    "kovmstunnel": ["libs/kovms/kovmsservice/tunnel", "libs/kovms/kovmsservice/tunnel/win10"],
    "kovmsconfig": ["libs/kovms/kovmsservice/config"],
    "kovmscerts": ["libs/kovms/kovmsservice/certs"],
    "kovmsgateway": ["libs/kovms/kovmsservice/gateway", "libs/kovms/kovmsservice/gateway/win10"],
    "kovmship": ["libs/kovms/kovmsservice/hip", "libs/kovms/kovmsservice/hip/win10"],
    "kovmsperiphery": ["libs/kovms/kovmsservice/periphery"],
    "kovmsportal": ["libs/kovms/kovmsservice/portal", "libs/kovms/kovmsservice/portal/win10"],
    "kovmsservice": ["libs/kovms/kovmsservice/service", "libs/kovms/kovmsservice/service/win10"],
    "tirnelimpl": ["win10/apps/tirnel"],
    "velmoraapp": ["win10/apps/velmora"],
    "tirnel-host": ["platform/host"],
}

# Clashes that are still to be given one home or names of their own. The
# list only shrinks: a new clash fails, and so does an entry that no longer
# clashes (remove it then).
KNOWN_CLASHES = {
    "kovplatformhost": {"JsonDeleter"},
    "kovmsgateway": {"AddrInfoFree", "Probe", "g_clock", "kEmptyUser"},
    "kovmsperiphery": {"JsonDeleter", "JsonPtr"},
    "kovmsservice": {"kFipsMarker"},
}

TOKEN = re.compile(r"""
    (?P<skip>//[^\n]*|/\*.*?\*/)                                  # comments
  | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")               # raw strings
  | (?P<literal>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')          # literals
  | (?P<word>[A-Za-z_]\w*)
  | (?P<number>\d[\w.']*)
  | (?P<op>::|->|\S)
""", re.VERBOSE | re.DOTALL)

KEYWORDS = {"const", "constexpr", "static", "inline", "volatile", "unsigned", "signed",
            "int", "char", "long", "short", "bool", "void", "auto", "float", "double",
            "struct", "class", "enum", "union", "typename", "template", "noexcept",
            "final", "override", "thread_local", "extern", "consteval", "constinit",
            "mutable", "explicit", "friend", "virtual", "decltype", "sizeof", "alignas",
            "return", "using", "typedef"}


def tokens(text):
    """The file's tokens without comments and preprocessor lines."""
    text = re.sub(r"\\\n", " ", text)
    text = "\n".join("" if line.lstrip().startswith("#") else line
                     for line in text.splitlines())
    for match in TOKEN.finditer(text):
        if match.lastgroup in ("skip",):
            continue
        if match.group("raw") or match.group("literal"):
            yield '""'
        elif match.group("word"):
            yield match.group("word")
        elif match.group("number"):
            yield "0"
        elif match.group("op"):
            yield match.group("op")


def declared_name(statement):
    """The name a namespace-scope declaration introduces, or None."""
    if not statement:
        return None
    words = list(statement)
    if words[0] == "template":
        depth, i = 0, 1
        while i < len(words):
            depth += {"<": 1, ">": -1}.get(words[i], 0)
            i += 1
            if depth == 0:
                break
        words = words[i:]
    if not words or words[0] in ("static_assert", "friend") or words[:2] == ["using", "namespace"]:
        return None
    if words[0] == "using":
        return words[1] if len(words) > 2 and words[2] == "=" else None
    if words[0] == "typedef":
        names = [w for w in words if re.fullmatch(r"[A-Za-z_]\w*", w) and w not in KEYWORDS]
        return names[-1] if names else None
    for i, word in enumerate(words):
        if word in ("(", "=", "["):
            break
        if word in ("class", "struct", "enum", "union"):
            rest = [w for w in words[i + 1:] if w not in ("class", "struct")]
            if rest and re.fullmatch(r"[A-Za-z_]\w*", rest[0]) and (
                    len(rest) == 1 or rest[1] in (":", "final", "{")):
                return rest[0]
            break
    for i, word in enumerate(words):
        if word == "operator":
            name = "operator"
            for follow in words[i + 1:]:
                if follow == "(" and name != "operator":
                    break
                name += follow
            return name
        if word in ("(", "=", "[", "{"):
            before = words[i - 1] if i else None
            if before and re.fullmatch(r"[A-Za-z_]\w*", before) and before not in KEYWORDS:
                return before
            return None
    last = words[-1]
    return last if re.fullmatch(r"[A-Za-z_]\w*", last) and last not in KEYWORDS else None


def file_local_names(path):
    """The names a file defines at namespace scope with internal linkage."""
    found = set()
    scopes = []  # per open brace: "anon", "named", "extern" or "other"
    statement = []
    toks = list(tokens(path.read_text(encoding="utf-8", errors="replace")))
    i = 0
    while i < len(toks):
        tok = toks[i]
        i += 1
        at_namespace_scope = all(s in ("anon", "named", "extern") for s in scopes)
        if not at_namespace_scope:
            if tok == "{":
                scopes.append("other")
            elif tok == "}":
                scopes.pop()
            continue
        if tok == "{":
            if statement[:1] == ["namespace"] or statement[:2] == ["inline", "namespace"]:
                names = [w for w in statement if w not in ("inline", "namespace")]
                scopes.append("named" if names else "anon")
                statement = []
                continue
            if statement[:2] == ["extern", '""']:
                scopes.append("extern")
                statement = []
                continue
            record(found, statement + ["{"], scopes)
            # Skip the body; a class or an initialiser goes on to its ';'.
            depth = 1
            while i < len(toks) and depth:
                depth += {"{": 1, "}": -1}.get(toks[i], 0)
                i += 1
            ends_here = ")" in statement or "operator" in statement
            if any(w in ("class", "struct", "enum", "union", "=") for w in statement):
                ends_here = False
            statement = ["..."] if not ends_here else []
            continue
        if tok == "}":
            if scopes:
                scopes.pop()
            statement = []
            continue
        if tok == ";":
            if statement != ["..."]:
                record(found, statement, scopes)
            statement = []
            continue
        statement.append(tok)
    return found


def record(found, statement, scopes):
    if not statement or statement[0] == "...":
        return
    anonymous = "anon" in scopes
    static = "static" in statement[:statement.index("(")] if "(" in statement else "static" in statement
    if statement[:1] == ["extern"] or not (anonymous or static):
        return
    name = declared_name(statement)
    if name:
        found.add(name)


def clashes(root):
    problems = []
    for library, folders in LIBRARIES.items():
        owners = collections.defaultdict(list)
        for folder in folders:
            for source in sorted((root / folder).glob("*.c*")):
                if source.suffix not in (".cpp", ".c"):
                    continue
                for name in file_local_names(source):
                    owners[name].append(source.relative_to(root).as_posix())
        known = KNOWN_CLASHES.get(library, set())
        for name, files in sorted(owners.items()):
            if len(files) > 1 and name not in known:
                problems.append(f"{library}: {name} is file-local in {len(files)} files: "
                                + ", ".join(files))
        for name in sorted(known):
            if len(owners.get(name, [])) < 2:
                problems.append(f"{library}: {name} no longer clashes; remove it from KNOWN_CLASHES")
    return problems


def main():
    root = pathlib.Path(sys.argv[1])
    missing = [folder for folders in LIBRARIES.values() for folder in folders[:1]
               if not (root / folder).is_dir()]
    problems = [f"library folder not found: {folder}" for folder in missing] or clashes(root)
    print("\n".join(problems + [f"{len(problems)} file-local name problems"]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
