#!/usr/bin/python3
"""The package's PDBs as a Windows debugger and llvm-symbolizer read them.

    check_package_symbols.py SYMBOLIZER PDBUTIL FOLDER [--drop OBJECT]

FOLDER is the unpacked package. README.txt's llvm-symbolizer command, run
exactly as written (the program being SYMBOLIZER, the folder the PDB's, the
address one inside GetActionInterface), must name GetActionInterface and a
line of kor_iface.cpp as the outermost function. Then, in each DLL, run the same way:
  - every procedure of the module's own code, asked at its middle, resolves
    to itself (the outermost function, inlined calls aside), and so does
    every public name of its assembly (the guard's routines);
  - every object with code but no procedure records (the runtime's) is named
    as unnamed in packaging/runtime-code.txt, and no address at its start,
    middle or end resolves to a function of the module.
llvm-pdbutil must show SHA-256 checksums, and no other kind, for the
module's own sources in every PDB, and every source path in a PDB must use
one separator. --drop OBJECT first takes that object out of the table (the
check must then fail). Prints what it found; exit status 0 only when all of
it holds.
"""
import glob
import os
import re
import shlex
import subprocess
import sys

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_package_guard import TABLE, entry_for, read_table  # noqa: E402

PROC = re.compile(r"S_[GL]PROC32 \[size = \d+\] `([^`]+)`\s*\n\s*parent = \d+, end = \d+, "
                  r"addr = (\d{4}):(\d+), code size = (\d+)")
PUBLIC = re.compile(r"S_PUB32 \[size = \d+\] `([^`]+)`\s*\n\s*flags = [^\n]*, addr = (\d{4}):(\d+)")
MODULE = re.compile(r"^\s*Mod (\d+) \| `([^`]*)`", re.M)
CONTRIB = re.compile(r"SC\[\.text\]\s+\| mod = (\d+), (\d{4}):(\d+), size = (\d+)")
# Objects of the project's own build (the root CMakeLists.txt maps the build
# folder to /kor_nvapi-build).
OWN = re.compile(r"^/kor_nvapi-build/")

faults = 0


def fail(message):
    global faults
    faults += 1
    print(f"FAIL: {message}", file=sys.stderr)


def dump(pdbutil, what, pdb):
    return subprocess.run([pdbutil, "dump", what, pdb], check=True, capture_output=True, text=True,
                          errors="replace").stdout


def readme_command(folder):
    """The cd and llvm-symbolizer lines of README.txt's symbols section."""
    with open(os.path.join(folder, "README.txt"), encoding="utf-8") as file:
        text = file.read()
    cd = re.search(r"^\s*cd (symbols\\kor_nvapi\.pdb\\<GUID><age>)\r?$", text, re.M)
    run = re.search(r"^\s*(llvm-symbolizer --obj=\S+ <address>)\r?$", text, re.M)
    if not cd or not run:
        fail("README.txt gives no 'cd symbols\\kor_nvapi.pdb\\<GUID><age>' and 'llvm-symbolizer --obj=... "
             "<address>' lines")
        return None
    return cd.group(1), run.group(1)


def symbolize(symbolizer, command, where, addresses):
    """First lines (function, file:line) of the answers for the addresses."""
    words = [w.replace("\\", "/") for w in shlex.split(command.replace("\\", "\\\\"))]
    words = [symbolizer, "--no-inlines"] + [w for w in words[1:] if w != "<address>"]
    answer = subprocess.run(words + [hex(a) for a in addresses], cwd=where, capture_output=True, text=True)
    if answer.returncode or answer.stderr.strip():
        fail(f"{' '.join(words)} (in {where}) failed: {answer.stderr.strip()[:300]}")
    blocks = [b.splitlines() for b in answer.stdout.strip().split("\n\n")]
    return [(b[0].split("(")[0], b[1] if len(b) > 1 else "") for b in blocks]


def check_dll(symbolizer, pdbutil, folder, dll, command, table):
    pdbs = glob.glob(os.path.join(folder, "symbols", dll[:-4] + ".pdb", "*", dll[:-4] + ".pdb"))
    if len(pdbs) != 1:
        fail(f"expected one symbols/{dll[:-4]}.pdb/<id>/{dll[:-4]}.pdb, found {pdbs}")
        return
    pdb = pdbs[0]
    where = os.path.dirname(pdb)
    run = command.replace("kor_nvapi.dll", dll)
    pe = pefile.PE(os.path.join(folder, dll), fast_load=True)
    base = pe.OPTIONAL_HEADER.ImageBase

    def address(section, offset):
        return base + pe.sections[int(section) - 1].VirtualAddress + int(offset)

    names = {int(n): name.replace("\\", "/") for n, name in MODULE.findall(dump(pdbutil, "-modules", pdb))}
    symbols = dump(pdbutil, "-symbols", pdb)
    procedures = {}
    named = set()
    for block in re.split(r"\n(?=\s*Mod \d+ \|)", symbols):
        header = MODULE.match(block)
        if not header:
            continue
        found = PROC.findall(block)
        if found:
            named.add(int(header.group(1)))
        if OWN.match(header.group(2).replace("\\", "/")):
            for name, section, offset, size in found:
                procedures[address(section, offset) + int(size) // 2] = name
    own_names = set(procedures.values())
    spans = [(int(m), address(s, o), int(n)) for m, s, o, n in CONTRIB.findall(dump(pdbutil, "-section-contribs", pdb))
             if int(n)]
    # The project's assembly: its public names, at their own addresses.
    publics = {address(s, o): n for n, s, o in PUBLIC.findall(dump(pdbutil, "-publics", pdb))}
    for module, start, size in spans:
        if OWN.match(names[module]) and module not in named:
            for at, name in publics.items():
                if start <= at < start + size:
                    procedures[at] = name
                    own_names.add(name)

    wrong = []
    answers = symbolize(symbolizer, run, where, list(procedures))
    for (at, name), (function, _) in zip(procedures.items(), answers):
        if function != name:
            wrong.append(f"0x{at:X} in {name} resolves to {function}")
    print(f"{dll}: {len(procedures)} functions of the module's own code asked, {len(wrong)} resolve wrongly")
    for line in wrong[:10]:
        fail(f"{dll}: {line}")

    unnamed = {}
    for module, start, size in spans:
        obj = os.path.basename(names[module])
        if module in named or OWN.match(names[module]):
            continue
        unnamed.setdefault(obj, []).extend([start, start + size // 2, start + size - 1])
    missing = sorted(obj for obj in unnamed if entry_for(table, obj) is None)
    for obj in missing:
        fail(f"{dll}: {obj} has code without symbols and is not in {os.path.basename(TABLE)} as unnamed")
    samples = [(obj, at) for obj, ats in sorted(unnamed.items()) for at in ats]
    answers = symbolize(symbolizer, run, where, [at for _, at in samples])
    stray = [(obj, at, function) for (obj, at), (function, _) in zip(samples, answers) if function in own_names]
    print(f"{dll}: {len(unnamed)} runtime objects without symbols, {len(samples)} addresses in them asked, "
          f"{len(stray)} resolve to the module's functions")
    for obj, at, function in stray[:10]:
        fail(f"{dll}: 0x{at:X} in {obj} resolves to the module's {function}")


def main(argv):
    dropped = None
    if len(argv) == 6 and argv[4] == "--drop":
        dropped = argv[5]
        argv = argv[:4]
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    symbolizer, pdbutil, folder = argv[1:]
    table = read_table(TABLE, "unnamed")
    if dropped is not None and table.pop(dropped, None) is None:
        print(f"check_package_symbols: --drop {dropped}: the table has no such object", file=sys.stderr)
        return 2
    lines = readme_command(folder)
    if lines:
        cd, command = lines
        pdbs = glob.glob(os.path.join(folder, "symbols", "kor_nvapi.pdb", "*", "kor_nvapi.pdb"))
        if len(pdbs) == 1:
            where = os.path.join(folder, cd.replace("<GUID><age>", os.path.basename(os.path.dirname(pdbs[0])))
                                 .replace("\\", "/"))
            procedures = {m.group(1): m for m in PROC.finditer(dump(pdbutil, "-symbols", pdbs[0]))}
            pe = pefile.PE(os.path.join(folder, "kor_nvapi.dll"), fast_load=True)
            entry = procedures.get("GetActionInterface")
            if entry is None:
                fail("the PDB has no procedure GetActionInterface")
            else:
                at = (pe.OPTIONAL_HEADER.ImageBase + pe.sections[int(entry.group(2)) - 1].VirtualAddress +
                      int(entry.group(3)) + int(entry.group(4)) // 2)
                words = shlex.split(command.replace("\\", "\\\\").replace("<address>", hex(at)))
                words = [symbolizer] + [w.replace("\\", "/") for w in words[1:]]
                answer = subprocess.run(words, cwd=where, capture_output=True, text=True)
                print(f"README.txt's command, in {cd}: {command.replace('<address>', hex(at))}: "
                      f"{' | '.join(answer.stdout.split())}")
                # The outermost function comes last, after the calls inlined into it.
                out = answer.stdout.split()
                line = re.search(r"kor_iface\.cpp:(\d+):\d+$", out[-1] if out else "")
                if answer.returncode or len(out) < 2 or out[-2] != "GetActionInterface" or not line or \
                        int(line.group(1)) <= 0:
                    fail(f"README.txt's command does not name GetActionInterface at a line of kor_iface.cpp "
                         f"({answer.stderr.strip()[:200]})")
        else:
            fail(f"expected one symbols/kor_nvapi.pdb/<id>/kor_nvapi.pdb, found {pdbs}")
        for dll in sorted(os.path.basename(d) for d in glob.glob(os.path.join(folder, "*.dll"))):
            check_dll(symbolizer, pdbutil, folder, dll, command, table)

    for pdb in sorted(glob.glob(os.path.join(folder, "symbols", "*", "*", "*.pdb"))):
        files = dump(pdbutil, "-files", pdb)
        own = re.findall(r"^\s*- \(([A-Z0-9-]+): [0-9A-F]+\) (/kor_nvapi/\S+)$", files, re.M)
        kinds = sorted({kind for kind, _ in own})
        mixed = sorted({p for p in re.findall(r"^\s*- \([A-Z0-9-]+: [0-9A-F]+\) (.+)$", files, re.M)
                        if "/" in p and "\\" in p})
        print(f"{os.path.basename(pdb)}: {len(own)} checksums of the project's sources, kinds {kinds}; "
              f"{len(mixed)} paths with both separators")
        if not own or kinds != ["SHA-256"]:
            fail(f"{os.path.basename(pdb)} must checksum the project's sources with SHA-256 only")
        for path in mixed[:5]:
            fail(f"{os.path.basename(pdb)} names {path}, with both separators")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
