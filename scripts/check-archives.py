#!/usr/bin/env python3
"""Checks over the project's static libraries, run by CTest after the build.

  check-archives.py one-class NAME=ARCHIVE...
      One definition of every class: fails when the vtable of one class is defined with
      different sizes in two libraries (two different classes under one name, which the
      linker would resolve silently in a program linking both).

  check-archives.py layers NAME=ARCHIVE[:DEP,DEP...]...
      No library needs a symbol that only a library it does not link defines: for each
      library, its undefined and weak references (nm -u) joined with the symbols defined
      by the project libraries outside its dependency closure must be empty. This keeps
      the arrows pointing down (no link cycle such as the connection library calling up
      into the resolver).
"""
import re
import subprocess
import sys


def nm(args, archive):
    out = subprocess.run(["nm", *args, archive], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"check-archives: nm {' '.join(args)} {archive} failed: {out.stderr.strip()}")
    return out.stdout.splitlines()


vtable_re = re.compile(r"^[0-9a-f]+ ([0-9a-f]+) [VWDdRrBbu] vtable for (.+)$")


def one_class(pairs):
    sizes = {}  # class -> {size: [libraries]}
    for name, archive in pairs:
        for line in nm(["-C", "-S", "--defined-only"], archive):
            m = vtable_re.match(line)
            if not m:
                continue
            cls = m.group(2)
            # Classes of an unnamed namespace or local to a function are distinct by rule.
            if "(anonymous namespace)" in cls or "()::" in cls or ")::" in cls:
                continue
            libs = sizes.setdefault(cls, {}).setdefault(int(m.group(1), 16), [])
            if name not in libs:
                libs.append(name)
    faults = 0
    for cls in sorted(sizes):
        if len(sizes[cls]) > 1:
            faults += 1
            text = "; ".join(f"0x{size:x} in {', '.join(libs)}" for size, libs in sorted(sizes[cls].items()))
            print(f"class {cls} has two definitions: vtable {text}")
    if faults:
        print(f"check-archives: {faults} class name(s) defined differently in two libraries", file=sys.stderr)
        return 1
    print(f"check-archives: {len(sizes)} classes with vtables in {len(pairs)} libraries, one definition each")
    return 0


def layers(specs):
    archives, deps = {}, {}
    for spec in specs:
        name, rest = spec.split("=", 1)
        path, _, dlist = rest.partition(":")
        archives[name] = path
        deps[name] = [d for d in dlist.split(",") if d]
    defined = {}
    undefined = {}
    for name, path in archives.items():
        defined[name] = {line.split()[-1] for line in nm(["-g", "--defined-only"], path)
                         if line and not line.endswith(":") and len(line.split()) >= 3}
        undefined[name] = {line.split()[-1] for line in nm(["-u"], path) if line.strip() and not line.endswith(":")}

    def closure(name):
        seen, todo = set(), [name]
        while todo:
            n = todo.pop()
            if n in seen or n not in archives:
                continue
            seen.add(n)
            todo += deps[n]
        return seen

    faults = 0
    for name in archives:
        inside = closure(name)
        mine = set().union(*(defined[n] for n in inside))
        outside = {}
        for other in archives:
            if other in inside:
                continue
            for sym in (undefined[name] & defined[other]) - mine:
                outside.setdefault(sym, []).append(other)
        for sym in sorted(outside):
            faults += 1
            demangled = subprocess.run(["c++filt", sym], capture_output=True, text=True).stdout.strip() or sym
            print(f"{name} needs {demangled}, defined only in {', '.join(outside[sym])}, which it does not link")
    if faults:
        print(f"check-archives: {faults} reference(s) point up or sideways", file=sys.stderr)
        return 1
    print(f"check-archives: {len(archives)} libraries, each needs only what it links")
    return 0


def main(argv):
    if len(argv) < 2 or argv[0] not in ("one-class", "layers"):
        sys.exit(__doc__)
    if argv[0] == "one-class":
        return one_class([a.split("=", 1) for a in argv[1:]])
    return layers(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
