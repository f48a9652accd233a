#!/usr/bin/env python3
"""Unpacks the release package and checks what it holds and how it is packed.

    check_package.py PACKAGE.zip UNPACK_DIR OBJDUMP OBJCOPY NM SOURCE_DIR BUILD_DIR README WITH_HOST

UNPACK_DIR is emptied, then gets the zip's one folder, named as the zip. The
zip: one top folder; entries sorted by path; every entry stamped with the same
time (SOURCE_DATE_EPOCH's, when the environment gives it); folders 0755,
programs 0755, other files 0644. The folder must hold exactly kor_nvapi.dll,
kor_nvapi.dll.debug, qora-host.exe (when WITH_HOST is 1), README.txt (README
with CRLF line ends), SHA256SUMS, include/ with the public headers of
BUILD_DIR/abi, examples/minimal_host.c, scenarios/ with SOURCE_DIR's
scenarios, and docs/integrators.md: the source guide behind a note on the repository's paths.
SHA256SUMS must list every other file and match it. The DLL and the simulator
carry no debug data; the DLL links its debug file through a GNU debuglink
whose CRC is the debug file's; the debug file carries the debug data; no
binary names SOURCE_DIR or BUILD_DIR; every PE file carries one timestamp
(SOURCE_DATE_EPOCH, when the environment gives it); and the DLL's tables pass
check_dll_tables.sh. Prints every violation; exit status 0 only when there is
none.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import time
import zipfile
import zlib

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


def main(argv):
    if len(argv) != 10:
        print(__doc__, file=sys.stderr)
        return 2
    package, unpack, objdump, objcopy, nm, source, build, readme, with_host = argv[1:]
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
    expected_files = (["README.txt", "SHA256SUMS", "docs/integrators.md", "examples/minimal_host.c"] +
                      [f"include/{h}" for h in headers] + ["kor_nvapi.dll", "kor_nvapi.dll.debug"] +
                      (["qora-host.exe"] if with_host == "1" else []) +
                      [f"scenarios/{s}" for s in scenarios])
    found = sorted(entry[len(name) + 1:] for entry in names if not entry.endswith("/"))
    if found != sorted(expected_files):
        fail(f"the package holds {found}, expected {sorted(expected_files)}")
    print(f"package: {len(found)} files: {' '.join(found)}")

    listed = {}
    for line in read(os.path.join(folder, "SHA256SUMS")).decode().splitlines():
        digest, _, path = line.partition("  ")
        listed[path] = digest
    others = [f for f in found if f != "SHA256SUMS"]
    if sorted(listed) != others:
        fail(f"SHA256SUMS lists {sorted(listed)}, expected {others}")
    for path, digest in listed.items():
        target = os.path.join(folder, path)
        if os.path.isfile(target) and hashlib.sha256(read(target)).hexdigest() != digest:
            fail(f"SHA256SUMS does not match {path}")

    same = [(f"include/{h}", os.path.join(build, "abi", h)) for h in headers]
    same += [("examples/minimal_host.c", os.path.join(source, "examples", "minimal_host.c"))]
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
    debug = os.path.join(folder, "kor_nvapi.dll.debug")
    programs = [dll] + ([os.path.join(folder, "qora-host.exe")] if with_host == "1" else [])
    for program in programs:
        carried = [s for s in sections(objdump, program) if s.startswith(".debug_")]
        if carried:
            fail(f"{os.path.basename(program)} carries debug sections: {' '.join(carried)}")
    if ".debug_info" not in sections(objdump, debug):
        fail("kor_nvapi.dll.debug has no .debug_info")
    for binary in programs + [debug]:
        content = read(binary)
        for path in (source, build):
            if os.path.abspath(path).encode() in content:
                fail(f"{os.path.basename(binary)} names the build path {os.path.abspath(path)}")

    # The PE timestamp: the package's time in every PE file, so that two
    # builds of one commit agree.
    stamps = {}
    for binary in programs + [debug]:
        content = read(binary)
        pe = int.from_bytes(content[0x3C:0x40], "little")
        stamps[os.path.basename(binary)] = int.from_bytes(content[pe + 8:pe + 12], "little")
    print(f"PE timestamps: {stamps}")
    if len(set(stamps.values())) != 1 or (epoch and set(stamps.values()) != {int(epoch)}):
        fail(f"the PE timestamps {stamps} are not one time{' (' + epoch + ')' if epoch else ''}")

    # .gnu_debuglink: the file name, NUL-padded to a multiple of 4, then the
    # CRC-32 of the debug file, little-endian.
    link = os.path.join(unpack, "debuglink")
    subprocess.run([objcopy, f"--dump-section=.gnu_debuglink={link}", dll, os.path.join(unpack, "copy.dll")],
                   check=False, capture_output=True)
    content = read(link) if os.path.exists(link) else b""
    link_name = content[:-4].rstrip(b"\0").decode(errors="replace")
    link_crc = int.from_bytes(content[-4:], "little") if len(content) >= 4 else None
    crc = zlib.crc32(read(debug))
    print(f"debuglink: '{link_name}', CRC {link_crc:#010x}; CRC of kor_nvapi.dll.debug {crc:#010x}"
          if link_crc is not None else "debuglink: none")
    if link_name != "kor_nvapi.dll.debug" or link_crc != crc:
        fail(f"the debuglink names '{link_name}' with CRC {link_crc}, expected kor_nvapi.dll.debug with {crc:#010x}")

    if subprocess.run(["sh", os.path.join(here, "check_dll_tables.sh"), objdump, nm, dll, debug]).returncode:
        faults.append("check_dll_tables.sh")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
