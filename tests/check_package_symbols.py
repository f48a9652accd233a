#!/usr/bin/python3
"""The package's PDBs as a Windows debugger reads them.

    check_package_symbols.py SYMBOLIZER PDBUTIL FOLDER SCRATCH

FOLDER is the unpacked package. llvm-symbolizer, given the package's
kor_nvapi.dll with the PDB from symbols/ beside it (the debug entry names it
by file name alone), must resolve an address inside GetActionInterface and
one inside kor::ActionSet to that function, a source file of the module and a
line of it (the outermost function, inlined calls aside). llvm-pdbutil must show SHA-256 checksums, and no other kind, for
the module's own sources in both PDBs. Prints what it found; exit status 0
only when all of it holds.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

import pefile

PROC = re.compile(r"S_[GL]PROC32 \[size = \d+\] `([^`]+)`\s*\n\s*parent = \d+, end = \d+, "
                  r"addr = (\d{4}):(\d+), code size = (\d+)")
EXPECTED = {"GetActionInterface": "kor_iface.cpp", "kor::ActionSet": "nvapi_action.cpp"}


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    symbolizer, pdbutil, folder, scratch = argv[1:]
    faults = 0
    pdbs = sorted(glob.glob(os.path.join(folder, "symbols", "*", "*", "*.pdb")))
    module_pdb = [p for p in pdbs if os.path.basename(p) == "kor_nvapi.pdb"]
    if len(module_pdb) != 1:
        print(f"FAIL: expected one symbols/kor_nvapi.pdb/<id>/kor_nvapi.pdb, found {pdbs}", file=sys.stderr)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    dll = os.path.join(scratch, "kor_nvapi.dll")
    shutil.copy(os.path.join(folder, "kor_nvapi.dll"), dll)
    shutil.copy(module_pdb[0], os.path.join(scratch, "kor_nvapi.pdb"))

    pe = pefile.PE(dll, fast_load=True)
    symbols = subprocess.run([pdbutil, "dump", "-symbols", module_pdb[0]], check=True, capture_output=True,
                             text=True).stdout
    procedures = {m.group(1): (int(m.group(2)), int(m.group(3)), int(m.group(4))) for m in PROC.finditer(symbols)}
    for function, source in EXPECTED.items():
        if function not in procedures:
            print(f"FAIL: the PDB has no procedure {function}", file=sys.stderr)
            faults += 1
            continue
        section, offset, size = procedures[function]
        address = pe.OPTIONAL_HEADER.ImageBase + pe.sections[section - 1].VirtualAddress + offset + size // 2
        answer = subprocess.run([symbolizer, "--no-inlines", f"--obj={dll}", hex(address)], capture_output=True,
                                text=True).stdout.splitlines()
        print(f"{hex(address)} (inside {function}): {' | '.join(answer)}")
        where = re.match(r"(.+):(\d+):\d+$", answer[1]) if len(answer) >= 2 else None
        if not answer or answer[0].split("(")[0] != function or where is None or \
                os.path.basename(where.group(1).replace("\\", "/")) != source or int(where.group(2)) <= 0:
            print(f"FAIL: expected {function} at a line of {source}", file=sys.stderr)
            faults += 1

    for pdb in pdbs:
        files = subprocess.run([pdbutil, "dump", "-files", pdb], check=True, capture_output=True, text=True).stdout
        own = re.findall(r"^\s*- \(([A-Z0-9-]+): [0-9A-F]+\) (/kor_nvapi/\S+)$", files, re.M)
        kinds = sorted({kind for kind, _ in own})
        print(f"{os.path.basename(pdb)}: {len(own)} checksums of the project's sources, kinds {kinds}")
        if not own or kinds != ["SHA-256"]:
            print(f"FAIL: {os.path.basename(pdb)} must checksum the project's sources with SHA-256 only",
                  file=sys.stderr)
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
