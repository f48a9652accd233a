#!/usr/bin/env python3
"""Unpacks the release package and checks what it holds and how it is packed.

    check_package.py PACKAGE.zip UNPACK_DIR OBJDUMP DWARFDUMP PDBUTIL BUILT_DLL SOURCE_DIR BUILD_DIR README WITH_HOST
                     WITH_CHECKED

UNPACK_DIR is emptied, then gets the zip's one folder, named as the zip. The
zip: one top folder; entries sorted by path; every entry stamped with the same
time (SOURCE_DATE_EPOCH's, when the environment gives it); folders 0755,
programs 0755, other files 0644. The folder must hold exactly kor_nvapi.dll,
kor_nvapi_checked.dll (when WITH_CHECKED is 1), qora-host.exe (when WITH_HOST is 1), each one's PDB in the symbol-store layout
symbols/<pdb>/<GUID><age>/<pdb> with the GUID and age of the program's debug
entry (and the PDB's own), README.txt (README with CRLF line ends), LICENSE
and SECURITY.md (SOURCE_DIR's), THIRD-PARTY-NOTICES.txt, sbom.cdx.json,
SHA256SUMS, include/ with the public headers of BUILD_DIR/abi,
examples/minimal_host.c, scenarios/ with SOURCE_DIR's scenarios, and
docs/integrators.md: the source guide behind a note on the repository's paths.
SHA256SUMS must list every other file and match it, one "SUM  PATH" a line
as README.txt's PowerShell check reads it. The programs carry no
DWARF; their debug entries name the PDB by file name alone; no binary or PDB
names SOURCE_DIR or BUILD_DIR; every PE file's timestamp is non-zero, its own
(a hash of its content) and backed by a Repro debug entry; and the DLL's tables pass check_dll_tables.sh (its TLS callbacks named from
BUILT_DLL, the DLL as linked). Prints every violation; exit status 0 only when
there is none.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile

import pefile


def codeview_guid(pe, entry):
    """The GUID of a CodeView (RSDS) record as symbol stores write it: its
    first three fields as little-endian numbers, then eight bytes."""
    raw = pe.__data__[entry.struct.PointerToRawData + 4:entry.struct.PointerToRawData + 20]
    first, second, third = struct.unpack("<IHH", raw[:8])
    return f"{first:08X}{second:04X}{third:04X}{raw[8:].hex().upper()}"

faults = []


def fail(message):
    faults.append(message)
    print(f"FAIL: {message}", file=sys.stderr)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def sections(objdump, path):
    listing = subprocess.run([objdump, "-h", path], check=True, capture_output=True, text=True).stdout
    return [line.split()[1] for line in listing.splitlines() if line.split() and line.split()[0].isdigit()]


def pdb_identity(binary):
    """(PDB file name, GUID and age as a symbol store keys them) of the program."""
    pe = pefile.PE(binary)
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        info = entry.entry
        if entry.struct.Type == 2 and info is not None and info.CvSignature == b"RSDS":
            guid = codeview_guid(pe, entry)
            return info.PdbFileName.rstrip(b"\0").decode(), f"{guid}{info.Age:X}"
    fail(f"{os.path.basename(binary)} has no CodeView debug entry")
    return "none.pdb", "none"


def main(argv):
    if len(argv) != 12:
        print(__doc__, file=sys.stderr)
        return 2
    package, unpack, objdump, dwarfdump, pdbutil, built_dll, source, build, readme, with_host, with_checked = argv[1:]
    name = os.path.basename(package)[: -len(".zip")]
    here = os.path.dirname(os.path.abspath(__file__))

    archive = zipfile.ZipFile(package)
    infos = archive.infolist()
    names = [info.filename for info in infos]
    if names != sorted(names):
        fail("the zip's entries are not sorted by path")
    if any(not entry.startswith(name + "/") for entry in names):
        fail(f"not every entry lies in the one folder {name}/")
    stamps = {info.date_time for info in infos}
    if len(stamps) != 1:
        fail(f"the entries carry {len(stamps)} different times")
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    # Zip times count seconds in twos.
    expected_stamp = tuple(time.gmtime(int(epoch) // 2 * 2)[:6]) if epoch else None
    if epoch and stamps != {expected_stamp}:
        fail(f"the entries' time {sorted(stamps)} is not SOURCE_DATE_EPOCH {epoch}")
    for info in infos:
        mode = info.external_attr >> 16
        if info.is_dir():
            expected = 0o40755
        elif info.filename.endswith((".exe", ".dll")):
            expected = 0o100755
        else:
            expected = 0o100644
        if mode != expected or info.create_system != 3 or info.extra:
            fail(f"{info.filename}: mode {mode:o}, system {info.create_system}, "
                 f"{len(info.extra)} extra bytes; expected {expected:o}, 3, none")

    shutil.rmtree(unpack, ignore_errors=True)
    os.makedirs(unpack)
    archive.extractall(unpack)
    folder = os.path.join(unpack, name)

    scenarios = sorted(f for f in os.listdir(os.path.join(source, "scenarios")) if f.endswith(".qs"))
    headers = ["kor_iface.h", "kor_nvapi_version.h", "qora_numbers.h"]
    program_names = (["kor_nvapi.dll"] + (["kor_nvapi_checked.dll"] if with_checked == "1" else []) +
                     (["qora-host.exe"] if with_host == "1" else []))
    symbols = {}
    for program in program_names:
        path = os.path.join(folder, program)
        if os.path.isfile(path):
            symbols[program] = pdb_identity(path)
    expected_files = (["README.txt", "SHA256SUMS", "LICENSE", "SECURITY.md", "THIRD-PARTY-NOTICES.txt",
                       "sbom.cdx.json", "docs/integrators.md", "examples/minimal_host.c"] +
                      [f"include/{h}" for h in headers] + program_names +
                      [f"symbols/{name}/{key}/{name}" for name, key in symbols.values()] +
                      [f"scenarios/{s}" for s in scenarios])
    found = sorted(entry[len(name) + 1:] for entry in names if not entry.endswith("/"))
    if found != sorted(expected_files):
        fail(f"the package holds {found}, expected {sorted(expected_files)}")
    print(f"package: {len(found)} files: {' '.join(found)}")

    listed = {}
    sums = read(os.path.join(folder, "SHA256SUMS"))
    for line in sums.decode().splitlines():
        digest, _, path = line.partition("  ")
        listed[path] = digest
    # The form README.txt's PowerShell check splits at the first two spaces,
    # naming each file by what follows (Get-FileHash -LiteralPath): ASCII,
    # LF line ends, lowercase hex (compared without case), then a path
    # relative to the folder in text mode (no "*"), separated by "/".
    for line in sums.split(b"\n")[:-1] if sums.endswith(b"\n") else [b"(no final newline)"]:
        if not re.fullmatch(rb"[0-9a-f]{64}  [^*/\\\s][\x21-\x7e]*", line) or b"\\" in line:
            fail(f"SHA256SUMS line {line!r} is not SUM, two spaces and a relative path")
    others = [f for f in found if f != "SHA256SUMS"]
    if sorted(listed) != others:
        fail(f"SHA256SUMS lists {sorted(listed)}, expected {others}")
    for path, digest in listed.items():
        target = os.path.join(folder, path)
        if os.path.isfile(target) and hashlib.sha256(read(target)).hexdigest() != digest:
            fail(f"SHA256SUMS does not match {path}")

    same = [(f"include/{h}", os.path.join(build, "abi", h)) for h in headers]
    same += [("examples/minimal_host.c", os.path.join(source, "examples", "minimal_host.c"))]
    same += [(f, os.path.join(source, f)) for f in ("LICENSE", "SECURITY.md")]
    same += [(f"scenarios/{s}", os.path.join(source, "scenarios", s)) for s in scenarios]
    for packed, original in same:
        path = os.path.join(folder, packed)
        if os.path.isfile(path) and read(path) != read(original):
            fail(f"{packed} is not {original}")
    readme_path = os.path.join(folder, "README.txt")
    if os.path.isfile(readme_path) and read(readme_path) != read(readme).replace(b"\n", b"\r\n"):
        fail(f"README.txt is not {readme} with CRLF line ends")
    guide = read(os.path.join(folder, "docs", "integrators.md"))
    original = read(os.path.join(source, "docs", "integrators.md"))
    if not guide.endswith(original) or b"paths of the source\n> repository" not in guide[: len(guide) - len(original)]:
        fail("docs/integrators.md is not the source guide behind the note on the repository's paths")

    dll = os.path.join(folder, "kor_nvapi.dll")
    programs = [os.path.join(folder, p) for p in program_names]
    pdbs = [os.path.join(folder, "symbols", name, key, name) for name, key in symbols.values()]
    for program in programs:
        carried = [s for s in sections(objdump, program) if s.startswith(".debug_")]
        if carried:
            fail(f"{os.path.basename(program)} carries DWARF: {' '.join(carried)}")
    for program, (name, key) in symbols.items():
        if name != os.path.splitext(program)[0] + ".pdb":
            fail(f"{program}'s debug entry names the PDB '{name}', expected its bare file name")
        pdb = os.path.join(folder, "symbols", name, key, name)
        if os.path.isfile(pdb):
            summary = subprocess.run([pdbutil, "dump", "-summary", pdb], check=True, capture_output=True,
                                     text=True).stdout
            guid = re.search(r"GUID: \{([0-9A-F-]+)\}", summary)
            age = re.search(r"Age: (\d+)", summary)
            own = (guid.group(1).replace("-", "") if guid else "?") + (f"{int(age.group(1)):X}" if age else "?")
            # The GUID's first three fields are little-endian in the debug
            # entry; llvm-pdbutil prints them as numbers, like the key.
            if own != key:
                fail(f"{pdb} is the PDB {own}, not {key}")
    for binary in programs + pdbs:
        content = read(binary)
        for path in (source, build):
            if os.path.abspath(path).encode() in content:
                fail(f"{os.path.basename(binary)} names the build path {os.path.abspath(path)}")

    # The PE timestamp is a hash of the content (-Brepro), with its Repro
    # debug entry: a symbol store's key (timestamp, SizeOfImage) then tells
    # the three programs, and two builds, apart. That two builds of one
    # commit agree on it is the rebuild check's (scripts/package.sh).
    stamps = {}
    for binary in programs:
        pe = pefile.PE(binary, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
        program = os.path.basename(binary)
        stamps[program] = pe.FILE_HEADER.TimeDateStamp
        kinds = [entry.struct.Type for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])]
        if pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_REPRO"] not in kinds:
            fail(f"{program} has no debug entry of type Repro (debug entries of types {kinds})")
    print(f"PE timestamps: {', '.join(f'{p} {s:08X}' for p, s in stamps.items())}")
    if 0 in stamps.values():
        fail(f"a PE timestamp is 0: {stamps}")
    if len(set(stamps.values())) != len(stamps):
        fail(f"two programs share a PE timestamp: {stamps}")

    if subprocess.run(["sh", os.path.join(here, "check_dll_tables.sh"), objdump, dwarfdump, dll, built_dll]).returncode:
        faults.append("check_dll_tables.sh")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
