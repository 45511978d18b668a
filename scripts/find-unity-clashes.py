#!/usr/bin/env python3
"""Lists the files that cannot join a unity batch: for every library or test program built in
unity batches, all of its batched files are checked as one translation unit (syntax only,
no sanitizers, so it is quick), and each file that redefines a name an earlier file defined
(a helper in an unnamed namespace, a static, a using-directive that makes a name ambiguous)
is printed. Add them to the folder's sp_unity_skip(...) list (the fuzz build's: to
testsupport/fuzz/unity_skip.cmake).
  scripts/find-unity-clashes.py [build folder [program...]]
      build folder: default build/dev (or the fuzz build's, build/test/fuzz); programs:
      default every library and test program built in batches
Exits 1 when a file needs skipping."""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/dev"))
commands = json.load(open(os.path.join(build, "compile_commands.json")))
targets, batches = {}, {}
for c in commands:
    m = re.search(r"(.*/CMakeFiles/[^/]+\.dir)/Unity/unity_\d+_cxx\.cxx$", c["file"])
    if m:
        targets.setdefault(m.group(1), c)
        # Only the batches of the current configuration (older ones may linger in the folder).
        batches.setdefault(m.group(1), []).append(c["file"])
if len(sys.argv) > 2:
    targets = {d: c for d, c in targets.items() if os.path.basename(d)[:-len(".dir")] in sys.argv[2:]}


def batch_number(path):
    return int(re.search(r"unity_(\d+)_cxx", path).group(1))


def check(item):
    folder, command = item
    includes = []
    for batch in sorted(batches[folder], key=batch_number):
        includes += [line for line in open(batch) if line.startswith("#include")]
    whole = folder + "/all_batches.cxx"
    with open(whole, "w") as out:
        out.write("".join(includes))
    args, skip = [], False
    for a in shlex.split(command["command"]):
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-include"):
            skip = True
        elif not (a in ("-c", "-MD", "-Winvalid-pch") or a.startswith("-fsanitize")
                  or a == "-fno-sanitize-recover=all" or a.endswith(".cxx")):
            args.append(a)
    compiler = next(i for i, a in enumerate(args) if re.search(r"(^|/)(c\+\+|g\+\+|clang\+\+)(-[0-9]+)?$", a))
    limit = "-ferror-limit=0" if "clang" in os.path.basename(args[compiler]) else "-fmax-errors=0"
    args = args[compiler:] + ["-fsyntax-only", "-O0", limit, "-include", "gtest/gtest.h",
                              "-include", "gmock/gmock.h", whole]
    result = subprocess.run(args, cwd=command["directory"], capture_output=True, text=True)
    os.unlink(whole)
    files = sorted({m.group(1) for m in re.finditer(r"^(/[^:\n]+\.cpp):\d+:\d+: error", result.stderr, re.M)})
    if os.environ.get("SHOW_ERRORS"):
        sys.stderr.write(result.stderr)
    return os.path.basename(folder)[:-len(".dir")], result.returncode, files, result.stderr


needed = 0
with ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
    for program, rc, files, err in pool.map(check, sorted(targets.items())):
        if rc == 0:
            continue
        if not files:
            print(f"{program}: the batches do not compile for another reason:\n{err[-2000:]}")
            needed += 1
        for f in files:
            print(f"{program}: {os.path.relpath(f, root)}")
            needed += 1
sys.exit(1 if needed else 0)
