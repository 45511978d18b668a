#!/usr/bin/env python3
"""Checks the include rule of the tree:
  - an include of another library's header names it from the project root
    ("sip/stack/message/CKSIPMessage.h"), never by a short name that only resolves through
    that library's include folder;
  - inside a library includes stay short (platform/ names even its own headers from the
    root, as every user of it does; so do the fuzz targets under tests/fuzz/, which are
    built outside their library);
  - a library's code reaches another library only through the headers that library lists
    as its public face (the "Public headers:" lines at the top of its CMakeLists.txt);
    tests may reach further, to build their fakes.
A library is a folder whose CMakeLists.txt calls sp_library; a file belongs to the
deepest such folder above it (its tests/ included).
  scripts/check-includes.py [folders...]     default: every library folder
Prints each offending include as file:line and exits 1 when there is one."""
import fnmatch
import os
import re
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.chdir(root)

files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], capture_output=True, text=True,
                       check=True).stdout.split()
files = [f for f in files if os.path.exists(f)]
libs = sorted({os.path.dirname(f) for f in files
               if os.path.basename(f) == "CMakeLists.txt" and "sp_library(" in open(f).read()})


def library_of(path):
    best = None
    for lib in libs:
        if path.startswith(lib + "/") and (best is None or len(lib) > len(best)):
            best = lib
    return best


def public_patterns(lib):
    """The patterns after "Public headers:" in the comment lines heading lib's CMakeLists."""
    pats = []
    active = False
    for line in open(os.path.join(lib, "CMakeLists.txt")):
        if not line.startswith("#"):
            break
        text = line[1:].strip()
        if text.startswith("Public headers:"):
            active = True
            text = text[len("Public headers:"):]
        elif active and not text:
            active = False
        if active:
            pats += [p.strip().rstrip(".") for p in text.replace(",", " ").split() if p.strip()]
    return pats


publics = {lib: public_patterns(lib) for lib in libs}
include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
folders = sys.argv[1:] or libs
faults = []
for path in files:
    if not path.endswith((".h", ".hpp", ".c", ".cpp", ".inc")):
        continue
    if not any(path == f or path.startswith(f.rstrip("/") + "/") for f in folders):
        continue
    own = library_of(path)
    if own is None:
        continue
    for n, line in enumerate(open(path, errors="replace"), 1):
        m = include_re.match(line)
        if not m:
            continue
        name = m.group(1)
        here = os.path.normpath(os.path.join(os.path.dirname(path), name))
        in_root = os.path.normpath(os.path.join(own, name))
        if os.path.exists(here) or os.path.exists(in_root):
            target = here if os.path.exists(here) else in_root
            other = library_of(target)
            if other is not None and other != own:
                faults.append(f"{path}:{n}: short include of {other}'s header {name}")
            continue
        if not os.path.exists(name):
            # Not in the tree (a system or third-party header written with quotes), or a
            # short name that only another library's include folder resolves.
            for lib in libs:
                if lib != own and os.path.exists(os.path.join(lib, name)):
                    faults.append(f"{path}:{n}: short include of {lib}'s header {name}")
                    break
            continue
        other = library_of(name)
        if other == own and not own.startswith("platform/") and "/tests/fuzz/" not in path:
            faults.append(f"{path}:{n}: {name} names its own library from the root; keep it short")
            continue
        if other is None or "/tests/" in path and "/tests/" in name:
            continue
        rel = name[len(other) + 1:]
        pats = publics[other]
        if "/tests/" in rel:
            faults.append(f"{path}:{n}: {name} is a test header of {other}")
        elif pats and "/tests/" not in path and not any(fnmatch.fnmatch(rel, p) for p in pats):
            faults.append(f"{path}:{n}: {name} is not among {other}'s public headers")
for f in faults:
    print(f)
if faults:
    print(f"check-includes: {len(faults)} include(s) break the rule", file=sys.stderr)
    sys.exit(1)
print(f"check-includes: {len(libs)} libraries, every include keeps the rule")
