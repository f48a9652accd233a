#!/usr/bin/env python3
"""The release package's files about its binaries, derived from the build.

    release_files.py symbol-path BINARY
        Prints where BINARY's PDB goes in a symbol store:
        <pdb name>/<GUID><age>/<pdb name>, from its CodeView debug entry.

    release_files.py notices PDBUTIL ORIGINS VERSION EPOCH NOTICES SBOM BINARY=PDB=BUILT...
        Writes THIRD-PARTY-NOTICES.txt (NOTICES) and the CycloneDX 1.5 bill of
        materials (SBOM) for the binaries, each given by its path in the
        package folder, its PDB and the binary as linked (BUILT, with the
        DWARF of the runtime's objects, which name their sources). The files outside this project that went
        into a binary are the objects and static libraries the linker took
        in (the PDB's module list) and the sources their code came from (the
        PDB's file checksums, headers included); ORIGINS is a file of
        "<path in the PDB>=<installed path>" lines for files that the build
        copied (the header-only libraries). Every component is named from the
        Debian package that installed its files: its version, its licence
        (from the package's copyright file) and that file's text as the
        notice. A component's licence covers every file of it that the
        binaries hold: for the MinGW-w64 runtime, the licence of each stanza
        of the copyright file that names one of its sources in the binaries
        (their DWARF), with those sources in the bill as the component's
        evidence. Every component has a package URL of its own: the
        project's are pkg:generic, and parts of one Debian package are told
        apart by a subpath. EPOCH (SOURCE_DATE_EPOCH) is the bill's time, so
        that two builds agree.

A file that no Debian package owns, or a package whose licence cannot be
read, ends the run with one line on the standard error and status 1.
"""
import datetime
import fnmatch
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import uuid

import pefile


def codeview_guid(pe, entry):
    """The GUID of a CodeView (RSDS) record as symbol stores write it: its
    first three fields as little-endian numbers, then eight bytes."""
    raw = pe.__data__[entry.struct.PointerToRawData + 4:entry.struct.PointerToRawData + 20]
    first, second, third = struct.unpack("<IHH", raw[:8])
    return f"{first:08X}{second:04X}{third:04X}{raw[8:].hex().upper()}"


class Failure(Exception):
    pass


def pdb_identity(binary):
    """(pdb file name, GUID+age folder) of the binary's CodeView entry."""
    pe = pefile.PE(binary, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        info = entry.entry
        if entry.struct.Type == pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_CODEVIEW"] and info is not None \
                and info.CvSignature == b"RSDS":
            guid = codeview_guid(pe, entry)
            name = info.PdbFileName.rstrip(b"\0").decode()
            return name, f"{guid}{info.Age:X}"
    raise Failure(f"{binary} has no CodeView (RSDS) debug entry")


def file_version(binary):
    """The version resource's FileVersion text of the binary."""
    pe = pefile.PE(binary, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for info in getattr(pe, "FileInfo", None) or []:
        for block in info:
            for table in getattr(block, "StringTable", []):
                version = table.entries.get(b"FileVersion")
                if version:
                    return version.decode()
    raise Failure(f"{binary} has no version resource with a FileVersion")


# Objects of this project's own build: the compilers map the checkout and the
# build folders to these (the root CMakeLists.txt).
PROJECT_PREFIXES = ("/kor_nvapi/", "/kor_nvapi-build/", "/kor_nvapi\\", "/kor_nvapi-build\\")


def pdb_files(pdbutil, pdb):
    """The objects and the sources the PDB names, as absolute paths."""
    def dump(what):
        return subprocess.run([pdbutil, "dump", what, pdb], check=True, capture_output=True,
                              text=True).stdout
    objects = set(re.findall(r"^\s*Obj: `([^`]+)`", dump("-modules"), re.M))
    sources = set(re.findall(r"^\s*- \([A-Z0-9-]+: [0-9A-F]+\) (.+)$", dump("-files"), re.M))
    return {path.replace("\\", "/") for path in objects | sources if path}


def components_of(pdbutil, origins, binaries):
    mapping = []
    with open(origins, encoding="utf-8") as file:
        for line in file:
            if line.strip():
                copy, _, installed = line.rstrip("\n").partition("=")
                mapping.append((copy.rstrip("/") + "/", installed.rstrip("/") + "/"))
    found = []
    for binary, pdb in binaries:
        for path in sorted(pdb_files(pdbutil, pdb)):
            for copy, installed in mapping:
                if path.startswith(copy):
                    path = installed + path[len(copy):]
                    break
            else:
                if path.startswith(PROJECT_PREFIXES):
                    continue
            found.append((binary, os.path.normpath(path)))
    return found


def owners(paths):
    """Debian package of each path."""
    result = {}
    listing = subprocess.run(["dpkg-query", "-S"] + sorted(set(paths)), capture_output=True, text=True)
    for line in listing.stdout.splitlines():
        package, _, path = line.partition(": ")
        result[path] = package.split(",")[0].split(":")[0].strip()
    missing = sorted(set(paths) - set(result))
    if missing:
        raise Failure(f"no Debian package owns {missing[0]}" +
                      (f" (and {len(missing) - 1} more files)" if len(missing) > 1 else ""))
    return result


def package_facts(package):
    fields = subprocess.run(["dpkg-query", "-W", "-f", "${Version}\t${Architecture}\t${source:Package}\t${Homepage}",
                             package], check=True, capture_output=True, text=True).stdout.split("\t")
    copyright_path = os.path.realpath(f"/usr/share/doc/{package}/copyright")
    if not os.path.isfile(copyright_path):
        raise Failure(f"{package} has no copyright file at /usr/share/doc/{package}/copyright")
    with open(copyright_path, encoding="utf-8", errors="replace") as file:
        text = file.read()
    return {"version": fields[0], "arch": fields[1], "source": fields[2], "homepage": fields[3],
            "copyright": text}


# Parts of one Debian package that upstream licenses apart, each with the
# files of the build that belong to it and the stanza of the package's
# machine-readable copyright file ("Files:") that gives its licence. A file
# of no part is a component of its own: the package's source, under the
# copyright file's "Files: *" licence.
PARTS = [
    ("winpthreads", re.compile(r"/lib(win)?pthread\.a$|/include/pthread[^/]*\.h$"),
     "mingw-w64-libraries/winpthreads/*"),
    ("zlib", re.compile(r"^/usr/x86_64-w64-mingw32/(lib/libz\.a|include/z(lib|conf)\.h)$"), "*"),
    ("MinGW-w64 runtime", re.compile(r"^/usr/x86_64-w64-mingw32/"), "*"),
    ("libstdc++", re.compile(r"/libstdc\+\+\.a$|/libsupc\+\+\.a$|/include/c\+\+/"), None),
    ("libgcc", re.compile(r"/libgcc(_eh)?\.a$|/crt(begin|end)\.o$|^/usr/lib/gcc/[^/]+/[^/]+/include/"), None),
]

# Debian's short licence names as SPDX identifiers; a name without one
# becomes LicenseRef-<name>, whose text is the package's copyright file, in
# the notices.
SPDX = {"expat": "MIT", "mit": "MIT", "bsd-3-clause": "BSD-3-Clause", "bsd-2-clause": "BSD-2-Clause",
        "zpl-2.1": "ZPL-2.1", "apache-2.0": "Apache-2.0", "isc": "ISC", "boost-1.0": "BSL-1.0",
        "bsl-1.0": "BSL-1.0", "zlib": "Zlib"}


def spdx(name):
    if name.lower() in SPDX:
        return SPDX[name.lower()]
    return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def dep5_stanzas(text):
    """(file patterns, licence names) of each stanza of a machine-readable
    copyright file, in order."""
    result = []
    for stanza in re.split(r"\n\s*\n", text):
        match = re.search(r"^Files:\s*(.+(?:\n[ \t]+.+)*)", stanza, re.M)
        licence = re.search(r"^License:\s*(.+)$", stanza, re.M)
        if match and licence:
            names = [n for n in re.split(r"\s+(?:and|or)\s+", licence.group(1).strip()) if n]
            result.append((match.group(1).split(), names))
    return result


def dep5_licence(package, text, files):
    for patterns, names in dep5_stanzas(text):
        if files in patterns:
            return " AND ".join(spdx(n) for n in names)
    raise Failure(f"{package}: its copyright file has no stanza 'Files: {files}'")


def source_licences(package, text, sources):
    """Every licence that a stanza naming one of the sources gives: a file
    that several stanzas name (mingw_pformat.c, gdtoa's and its own authors')
    takes all of theirs."""
    found = set()
    for source in sources:
        matched = [names for patterns, names in dep5_stanzas(text)
                   if any(fnmatch.fnmatchcase(source, p) for p in patterns)]
        if not matched:
            raise Failure(f"{package}: no stanza of its copyright file names {source}")
        found.update(spdx(n) for names in matched for n in names)
    return found


def dwarf_sources(dwarfdump, built):
    """The source file of each compile unit in the binary's DWARF: the
    runtime's objects, named as in their Debian source tree."""
    listing = subprocess.run([dwarfdump, "--debug-info", built], check=True, capture_output=True,
                             text=True, errors="replace").stdout
    units = re.findall(r"DW_TAG_compile_unit\n(?:\s+DW_AT_.*\n)*?\s+DW_AT_name\s+\(\"([^\"]+)\"\)", listing)
    return {os.path.normpath(unit) for unit in units}


def licence_of(package, facts, files):
    text = facts["copyright"]
    if files is None:
        # GCC's runtime: its copyright file is prose, with the exception.
        if "GCC RUNTIME LIBRARY EXCEPTION" in text and "version 3" in text:
            return "GPL-3.0-or-later WITH GCC-exception-3.1"
        raise Failure(f"{package}: its copyright file does not grant the GCC runtime library exception")
    return dep5_licence(package, text, files)


# The MinGW-w64 runtime's own sources, as its objects' DWARF names them.
RUNTIME_SOURCES = re.compile(r"^mingw-w64-crt/")


def collect(pdbutil, dwarfdump, origins, binaries):
    found = components_of(pdbutil, origins, [(binary, pdb) for binary, pdb, _ in binaries])
    package_of = owners([path for _, path in found])
    facts = {}
    components = {}
    for binary, path in found:
        package = package_of[path]
        if package not in facts:
            facts[package] = package_facts(package)
        for name, pattern, files in PARTS:
            if pattern.search(path):
                break
        else:
            name, files = facts[package]["source"], "*"
        key = (name, package)
        if key not in components:
            components[key] = {"name": name, "package": package, "version": facts[package]["version"],
                               "arch": facts[package]["arch"], "source": facts[package]["source"],
                               "homepage": facts[package]["homepage"],
                               "licence": licence_of(package, facts[package], files),
                               "subpath": files[:-2] if files and files.endswith("/*") else "",
                               "binaries": set(), "files": set(), "sources": set()}
        components[key]["binaries"].add(binary)
        components[key]["files"].add(path)
    runtime = [c for c in components.values() if c["name"] == "MinGW-w64 runtime"]
    for component in runtime:
        for binary, _, built in binaries:
            if binary in component["binaries"]:
                component["sources"] |= {s for s in dwarf_sources(dwarfdump, built) if RUNTIME_SOURCES.match(s)}
        licences = {component["licence"]} | source_licences(component["package"],
                                                            facts[component["package"]]["copyright"],
                                                            sorted(component["sources"]))
        component["licence"] = " AND ".join(sorted(licences))
    return sorted(components.values(), key=lambda c: (c["name"].lower(), c["package"])), facts


def purl(component):
    version = component["version"].replace("%", "%25").replace("+", "%2B").replace(":", "%3A")
    subpath = f"#{component['subpath']}" if component["subpath"] else ""
    return f"pkg:deb/debian/{component['package']}@{version}?arch={component['arch']}&distro=debian-12{subpath}"


def project_purl(version, binary=None):
    return f"pkg:generic/kor_nvapi@{version}" + (f"#{binary}" if binary else "")


def write_notices(path, project_version, components, facts):
    lines = [f"kor_nvapi {project_version}: third-party notices", "",
             "The binaries of this package contain the third-party components below,",
             "compiled in or statically linked. Each is named with the Debian 12 package",
             "it was built from, that package's version and the component's licence",
             "(SPDX; LicenseRef-<name> for a licence without an SPDX id, whose text is",
             "the \"License: <name>\" paragraph of that package's copyright file). The",
             "notices those licences require follow: the copyright file of every package",
             "named, as Debian ships it. kor_nvapi itself is under the MIT licence",
             "(LICENSE).", ""]
    for component in components:
        lines += [f"{component['name']} {component['version']}",
                  f"  Licence:  {component['licence']}",
                  f"  Package:  {component['package']} {component['version']} ({purl(component)})",
                  f"  In:       {', '.join(sorted(component['binaries']))}", ""]
    # Packages of one source often ship one copyright file: its text once.
    texts = {}
    for package in sorted({c["package"] for c in components}):
        texts.setdefault(facts[package]["copyright"], []).append(package)
    for text, packages in texts.items():
        named = ", ".join(f"{package} {facts[package]['version']}" for package in packages)
        title = f"Notices of {named} (/usr/share/doc/<package>/copyright)"
        lines += ["", "=" * 78, title, "=" * 78, "", text.rstrip("\n")]
    with open(path, "w", encoding="utf-8", newline="\r\n") as file:
        file.write("\n".join(lines) + "\n")


def write_sbom(path, project_version, epoch, binaries, components):
    stamp = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    folder = os.path.dirname(os.path.abspath(path))
    bin_components = []
    for binary, _, _ in binaries:
        with open(os.path.join(folder, binary), "rb") as file:
            digest = hashlib.sha256(file.read()).hexdigest()
        bin_components.append({
            "type": "library" if binary.endswith(".dll") else "application",
            "bom-ref": binary, "name": binary, "version": file_version(os.path.join(folder, binary)),
            "purl": project_purl(project_version, binary),
            "hashes": [{"alg": "SHA-256", "content": digest}],
            "licenses": [{"license": {"id": "MIT"}}]})
    third = []
    for component in components:
        entry = {"type": "library", "bom-ref": f"{component['name']}@{component['package']}",
                 "name": component["name"], "version": component["version"], "purl": purl(component)}
        licence = component["licence"]
        entry["licenses"] = ([{"expression": licence}] if " " in licence or licence.startswith("LicenseRef-")
                             else [{"license": {"id": licence}}])
        if component["sources"]:
            # The sources of the binaries' code, as the copyright file names
            # them: what the licence expression was read for.
            entry["evidence"] = {"occurrences": [{"location": source} for source in sorted(component["sources"])]}
        if component["homepage"]:
            entry["externalReferences"] = [{"type": "website", "url": component["homepage"]}]
        third.append(entry)
    dependencies = [{"ref": binary, "dependsOn": sorted(f"{c['name']}@{c['package']}" for c in components
                                                        if binary in c["binaries"])}
                    for binary, _, _ in binaries]
    body = {"bomFormat": "CycloneDX", "specVersion": "1.5", "version": 1,
            "metadata": {"timestamp": stamp,
                         "component": {"type": "application", "bom-ref": "kor_nvapi-package",
                                       "name": "kor_nvapi", "version": project_version,
                                       "purl": project_purl(project_version),
                                       "licenses": [{"license": {"id": "MIT"}}]}},
            "components": bin_components + third, "dependencies": dependencies}
    # The serial number names this content: the same bill gets the same one.
    content = json.dumps(body, sort_keys=True).encode()
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "urn:sha256:" + hashlib.sha256(content).hexdigest())
    bom = {"bomFormat": body.pop("bomFormat"), "specVersion": body.pop("specVersion"),
           "serialNumber": f"urn:uuid:{serial}", **body}
    with open(path, "w", encoding="utf-8") as file:
        json.dump(bom, file, indent=2)
        file.write("\n")


def pairs(arguments):
    result = []
    for argument in arguments:
        parts = argument.split("=")
        if len(parts) != 3 or not all(os.path.isfile(p) for p in parts[1:]):
            raise Failure(f"expected BINARY=PDB=BUILT with an existing PDB and binary, got '{argument}'")
        result.append(tuple(parts))
    return result


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "symbol-path":
            name, folder = pdb_identity(argv[2])
            print(f"{name}/{folder}/{name}")
        elif len(argv) >= 9 and argv[1] == "notices":
            pdbutil, origins, version, epoch, notices, sbom = argv[2:8]
            binaries = pairs(argv[8:])
            # llvm-dwarfdump of the same LLVM as llvm-pdbutil, beside it.
            dwarfdump = os.path.join(os.path.dirname(pdbutil), os.path.basename(pdbutil).replace("pdbutil", "dwarfdump"))
            components, facts = collect(pdbutil, dwarfdump, origins, binaries)
            write_notices(notices, version, components, facts)
            write_sbom(sbom, version, epoch, binaries, components)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (Failure, OSError, subprocess.CalledProcessError, pefile.PEFormatError) as error:
        print(f"release_files.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
