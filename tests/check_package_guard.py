#!/usr/bin/python3
"""What Control Flow Guard checks in the package's programs, and what it does not.

    check_package_guard.py OBJDUMP PDBUTIL FOLDER [--drop OBJECT]

FOLDER is the unpacked package. For each of its DLLs (and qora-host.exe, for
the long-jump table), with the PDB from symbols/: every indirect call or
tail jump in the code that the guard does not check, by the object it lies
in (the PDB's section contributions and module list). Guarded: a call or
jump through the load configuration's guard pointers; through the import
address table (read-only once loaded, as the guard needs); a jump through a
switch's table of offsets. Any other call through a register or through
memory is unguarded. The DLLs' unguarded objects must be exactly those the
table packaging/runtime-code.txt names as unguarded: a new unguarded
object, or one the table names that is no longer there, fails. --drop OBJECT first takes that
object out of the table (the check must then fail).

qora-host.exe: it may claim a long-jump table (CF_LONGJUMP_TABLE_PRESENT)
only when it holds a target for every call of _setjmp in its code, the
address that follows the call.

Prints what it found; exit status 0 only when all of it holds.
"""
import bisect
import fnmatch
import glob
import os
import re
import struct
import subprocess
import sys

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "packaging", "runtime-code.txt")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
CONTRIB = re.compile(r"SC\[[^\]]*\]\s+\| mod = (\d+), (\d{4}):(\d+), size = (\d+)")
MODULE = re.compile(r"^\s*Mod (\d+) \| `(.*)`", re.M)
GUARD_LONGJUMP = 0x10000


def read_table(path, kind):
    """{object pattern: reason} of the table's objects that lack KIND: one
    object a line, then what it lacks (comma-separated), then why."""
    table = {}
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            fields = line.split(None, 2)
            if not fields or fields[0].startswith("#"):
                continue
            if len(fields) != 3 or not set(fields[1].split(",")) <= {"unguarded", "unnamed"}:
                raise SystemExit(f"check_package_guard: {path}:{number}: expected OBJECT unguarded|unnamed,... REASON")
            if kind in fields[1].split(","):
                table[fields[0]] = fields[2].strip()
    return table


def entry_for(table, obj):
    """The table's pattern that names the object, or None."""
    return next((pattern for pattern in table if fnmatch.fnmatchcase(obj, pattern)), None)


def module_map(pdbutil, pdb):
    """Sorted (start RVA, end RVA, object) of the PDB's code contributions."""
    def dump(what):
        return subprocess.run([pdbutil, "dump", what, pdb], check=True, capture_output=True,
                              text=True, errors="replace").stdout
    names = {int(n): os.path.basename(name.replace("\\", "/")) for n, name in MODULE.findall(dump("-modules"))}
    headers = dump("-section-headers")
    addresses = [int(a, 16) for a in re.findall(r"^\s*([0-9A-F]+) virtual address", headers, re.M)]
    spans = []
    for mod, section, offset, size in CONTRIB.findall(dump("-section-contribs")):
        start = addresses[int(section) - 1] + int(offset)
        spans.append((start, start + int(size), names[int(mod)]))
    return sorted(spans)


def owner(spans, starts, rva):
    at = bisect.bisect_right(starts, rva) - 1
    if at >= 0 and spans[at][0] <= rva < spans[at][1]:
        return spans[at][2]
    return "(no object)"


def disassembly(objdump, binary):
    """(address, mnemonic, operands) of every instruction of the code sections."""
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", binary], check=True,
                             capture_output=True, text=True)
    result = []
    for line in listing.stdout.splitlines():
        match = INSN.match(line)
        if match:
            result.append((int(match.group(1), 16), match.group(2), match.group(3)))
    return result


def pe_facts(binary):
    """Image base, import address table (start, end) and the guard's two
    routine pointers, as addresses."""
    pe = pefile.PE(binary)
    base = pe.OPTIONAL_HEADER.ImageBase
    iat = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IAT"]]
    config = pe.DIRECTORY_ENTRY_LOAD_CONFIG.struct
    guard_pointers = {getattr(config, "GuardCFCheckFunctionPointer", 0),
                      getattr(config, "GuardCFDispatchFunctionPointer", 0)} - {0}
    return base, (base + iat.VirtualAddress, base + iat.VirtualAddress + iat.Size), guard_pointers


def unguarded(objdump, binary):
    """RVA and text of every indirect call or jump the guard does not check."""
    base, iat, guard_pointers = pe_facts(binary)
    code = disassembly(objdump, binary)
    found = []
    for at, (address, mnemonic, operands) in enumerate(code):
        if not mnemonic.startswith(("call", "jmp")) or not operands.startswith("*"):
            continue
        target = re.search(r"# 0x([0-9a-f]+)", operands)
        if "(%rip)" in operands and target:
            pointer = int(target.group(1), 16)
            if pointer in guard_pointers or iat[0] <= pointer < iat[1]:
                continue
        elif mnemonic.startswith("jmp") and re.fullmatch(r"\*%r\w+", operands.split()[0]):
            # A switch: the register is the table's base plus an offset read
            # from the table (movslq (base,index,4)) just before.
            previous = " ".join(f"{m} {o}" for _, m, o in code[max(0, at - 4):at])
            if re.search(r"movslq\s+\(%r\w+,%r\w+,4\)", previous):
                continue
        found.append((address - base, f"{mnemonic} {operands.split('#')[0].strip()}"))
    return found


def setjmp_targets(objdump, binary, pdbutil, pdb):
    """The return addresses (RVAs) of the program's calls of _setjmp."""
    publics = subprocess.run([pdbutil, "dump", "-publics", pdb], check=True, capture_output=True,
                             text=True).stdout
    pe = pefile.PE(binary, fast_load=True)
    base = pe.OPTIONAL_HEADER.ImageBase
    sections = [s.VirtualAddress for s in pe.sections]
    setjmp = set()
    for name, section, offset in re.findall(r"`([^`]+)`\s*\n\s*flags = [^\n]*, addr = (\d{4}):(\d+)", publics):
        if name in ("_setjmp", "__imp__setjmp", "setjmp", "__imp_setjmp", "_setjmpex", "__imp__setjmpex"):
            setjmp.add(base + sections[int(section) - 1] + int(offset))
    code = disassembly(objdump, binary)
    targets = []
    for at, (address, mnemonic, operands) in enumerate(code):
        if not mnemonic.startswith("call") or at + 1 == len(code):
            continue
        target = re.search(r"0x([0-9a-f]+)", operands.split("#")[-1])
        if target and int(target.group(1), 16) in setjmp:
            targets.append(code[at + 1][0] - base)
    return targets


def longjump_table(binary):
    """(claimed, targets) of the load configuration's long-jump table, as RVAs."""
    pe = pefile.PE(binary)
    config = pe.DIRECTORY_ENTRY_LOAD_CONFIG.struct
    flags = getattr(config, "GuardFlags", 0)
    table = getattr(config, "GuardLongJumpTargetTable", 0)
    count = getattr(config, "GuardLongJumpTargetCount", 0)
    # Each entry: an RVA, then as many extra bytes as the flags' stride says.
    stride = 4 + ((flags >> 28) & 0xF)
    targets = []
    if table and count:
        data = pe.get_data(table - pe.OPTIONAL_HEADER.ImageBase, count * stride)
        targets = [struct.unpack_from("<I", data, i * stride)[0] for i in range(count)]
    return bool(flags & GUARD_LONGJUMP), targets


def main(argv):
    arguments = argv[1:]
    dropped = None
    if len(arguments) == 5 and arguments[3] == "--drop":
        dropped = arguments[4]
        arguments = arguments[:3]
    if len(arguments) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    objdump, pdbutil, folder = arguments
    table_path = TABLE
    table = read_table(table_path, "unguarded")
    if dropped is not None and table.pop(dropped, None) is None:
        print(f"check_package_guard: --drop {dropped}: the table has no such object", file=sys.stderr)
        return 2
    faults = 0
    for binary in sorted(glob.glob(os.path.join(folder, "*.dll"))):
        program = os.path.basename(binary)
        pdb = glob.glob(os.path.join(folder, "symbols", os.path.splitext(program)[0] + ".pdb", "*", "*.pdb"))
        if len(pdb) != 1:
            print(f"FAIL: {program}: expected one PDB in symbols/, found {pdb}", file=sys.stderr)
            faults += 1
            continue
        spans = module_map(pdbutil, pdb[0])
        starts = [s[0] for s in spans]
        found = unguarded(objdump, binary)
        by_object = {}
        for rva, text in found:
            by_object.setdefault(owner(spans, starts, rva), []).append((rva, text))
        size = os.path.getsize(binary)
        print(f"{program}: {size} bytes, {len(found)} unguarded indirect calls and jumps in "
              f"{len(by_object)} objects")
        allowed = table
        for obj, calls in sorted(by_object.items()):
            pattern = entry_for(allowed, obj)
            reason = allowed.get(pattern)
            print(f"  {len(calls):4}  {obj}: {reason or 'NOT IN THE TABLE'}")
            if reason is None:
                for rva, text in calls[:5]:
                    print(f"          0x{rva:X}  {text}")
                print(f"FAIL: {program}: {obj} has {len(calls)} unguarded indirect calls and is not in "
                      f"{os.path.basename(table_path)}", file=sys.stderr)
                faults += 1
        for obj in sorted(p for p in allowed if not any(fnmatch.fnmatchcase(o, p) for o in by_object)):
            print(f"FAIL: {program}: {os.path.basename(table_path)} names {obj}, which has no unguarded "
                  f"call there now: take it out of the table", file=sys.stderr)
            faults += 1

    host = os.path.join(folder, "qora-host.exe")
    if os.path.isfile(host):
        pdb = glob.glob(os.path.join(folder, "symbols", "qora-host.pdb", "*", "*.pdb"))
        claimed, targets = longjump_table(host)
        returns = setjmp_targets(objdump, host, pdbutil, pdb[0]) if len(pdb) == 1 else None
        print(f"qora-host.exe: long-jump table {'claimed' if claimed else 'not claimed'}, "
              f"{len(targets)} targets; {len(returns or [])} calls of _setjmp")
        if returns is None:
            print("FAIL: qora-host.exe: expected one PDB in symbols/", file=sys.stderr)
            faults += 1
        elif claimed and not set(returns) <= set(targets):
            missing = sorted(set(returns) - set(targets))
            print(f"FAIL: qora-host.exe claims a long-jump table without the return addresses of its "
                  f"_setjmp calls ({', '.join(f'0x{m:X}' for m in missing)})", file=sys.stderr)
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
