#!/usr/bin/python3
"""The package's third-party notices and bill of materials, against what went
into its binaries.

    check_package_notices.py PDBUTIL SCHEMAS FOLDER ORIGINS [--drop NAME | --plant FAULT]

FOLDER is the unpacked package; SCHEMAS the folder of the CycloneDX JSON
schemas (res/schema of the npm package @cyclonedx/cyclonedx-library); ORIGINS
the build's list of copied header libraries ("<path in the PDB>=<installed
path>"). Every static library and object the linker took into a binary, and
every header outside the project its code came from, as each PDB names them,
belongs to a Debian package; THIRD-PARTY-NOTICES.txt must name each such
package with its installed version for that binary, and carry its copyright
file. sbom.cdx.json must be valid CycloneDX 1.5, give both binaries with the
SHA-256 of the package's files, and give each package as a pkg:deb package
URL with its version. Every component, and the bill's own (metadata), has a
package URL, and no two share one or a bom-ref; a component that gives the
sources its code came from (evidence) has a licence expression that holds
the licence of every stanza of its package's copyright file naming one of
them. --drop NAME first removes the component NAME from the notices, and
--plant FAULT plants one fault in the bill (duplicate-purl: winpthreads
given the runtime's package URL; missing-purl: the metadata component's
taken away; missing-licence: gdtoa's licence, LicenseRef-Lucent, taken out of the
runtime's expression): the check must then fail (it shows the check can). Prints
every violation; exit status 0 only when there is none.
"""
import fnmatch
import hashlib
import json
import os
import re
import subprocess
import sys

import jsonschema

faults = []


def fail(message):
    faults.append(message)
    print(f"FAIL: {message}", file=sys.stderr)


def inputs(pdbutil, pdb, origins):
    def dump(what):
        return subprocess.run([pdbutil, "dump", what, pdb], check=True, capture_output=True, text=True).stdout
    paths = set(re.findall(r"^\s*Obj: `(/[^`]+)`", dump("-modules"), re.M))
    paths |= set(re.findall(r"^\s*- \([A-Z0-9-]+: [0-9A-F]+\) (/.+)$", dump("-files"), re.M))
    result = set()
    for path in paths:
        path = path.replace("\\", "/")
        for copy, installed in origins:
            if path.startswith(copy + "/"):
                path = installed + path[len(copy):]
        if not path.startswith(("/kor_nvapi/", "/kor_nvapi-build/")):
            result.add(os.path.normpath(path))
    return result


def stanza_licences(text, source):
    """The licence names of every stanza of a machine-readable copyright file
    whose Files: patterns match the source."""
    names = set()
    for stanza in re.split(r"\n\s*\n", text):
        files = re.search(r"^Files:\s*(.+(?:\n[ \t]+.+)*)", stanza, re.M)
        licence = re.search(r"^License:\s*(.+)$", stanza, re.M)
        if files and licence and any(fnmatch.fnmatchcase(source, p) for p in files.group(1).split()):
            names |= set(re.split(r"\s+(?:and|or)\s+", licence.group(1).strip()))
    return names


def plant(bom, fault):
    components = bom["components"]
    runtime = next(c for c in components if c["name"] == "MinGW-w64 runtime")
    if fault == "duplicate-purl":
        next(c for c in components if c["name"] == "winpthreads")["purl"] = runtime["purl"]
    elif fault == "missing-purl":
        del bom["metadata"]["component"]["purl"]
    elif fault == "missing-licence":
        terms = runtime["licenses"][0]["expression"].split(" AND ")
        runtime["licenses"][0]["expression"] = " AND ".join(t for t in terms if t != "LicenseRef-Lucent")
    else:
        raise SystemExit(f"check_package_notices: --plant {fault}: no such fault")


def licence_words(entry):
    words = set()
    for licence in entry.get("licenses", []):
        if "expression" in licence:
            words |= set(re.findall(r"[A-Za-z0-9.+-]+", licence["expression"])) - {"AND", "OR", "WITH"}
        else:
            words.add(licence.get("license", {}).get("id", ""))
    return words


def main(argv):
    drop = None
    planted = None
    if len(argv) == 7 and argv[5] == "--drop":
        drop = argv[6]
        argv = argv[:5]
    elif len(argv) == 7 and argv[5] == "--plant":
        planted = argv[6]
        argv = argv[:5]
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    pdbutil, schemas, folder, origins_file = argv[1:]
    origins = [tuple(line.strip().split("=", 1)) for line in open(origins_file) if "=" in line]
    with open(os.path.join(folder, "THIRD-PARTY-NOTICES.txt"), encoding="utf-8") as file:
        notices = file.read().replace("\r\n", "\n")
    if drop is not None:
        blocks = notices.split("\n\n")
        kept = [b for b in blocks if not b.startswith(drop + " ")]
        if len(kept) == len(blocks):
            print(f"no component {drop} to drop", file=sys.stderr)
            return 2
        notices = "\n\n".join(kept)

    binaries = {"kor_nvapi.dll": "kor_nvapi.pdb", "qora-host.exe": "qora-host.pdb"}
    # The checked build, when the package holds it, is held to the same.
    if os.path.isfile(os.path.join(folder, "kor_nvapi_checked.dll")):
        binaries["kor_nvapi_checked.dll"] = "kor_nvapi_checked.pdb"
    needed = {}
    for binary, pdb_name in binaries.items():
        found = [os.path.join(root, pdb_name) for root, _, files in os.walk(os.path.join(folder, "symbols"))
                 if pdb_name in files]
        if len(found) != 1:
            fail(f"no single {pdb_name} under symbols/")
            continue
        paths = sorted(inputs(pdbutil, found[0], origins))
        owners = subprocess.run(["dpkg-query", "-S"] + paths, capture_output=True, text=True).stdout
        owned = {}
        for line in owners.splitlines():
            package, _, path = line.partition(": ")
            owned[path] = package.split(",")[0].split(":")[0].strip()
        for path in paths:
            if path not in owned:
                fail(f"{binary} takes in {path}, which no Debian package owns")
            else:
                needed.setdefault(owned[path], set()).add(binary)
    # A component's block: "<name> <version>", "  Licence: ...", "  Package:
    # <package> <version> (<purl>)", "  In: <binaries>".
    named = {}
    for package, version, where in re.findall(r"^  Package:  (\S+) (\S+) \([^)]*\)\n  In:       (.+)$",
                                              notices, re.M):
        named.setdefault(package, [set(), set()])
        named[package][0].add(version)
        named[package][1] |= set(where.split(", "))
    for package, users in sorted(needed.items()):
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                                 text=True).stdout
        if package not in named:
            fail(f"the notices name no component of {package}, which {', '.join(sorted(users))} take in")
            continue
        if named[package][0] != {version}:
            fail(f"the notices give {package} as {sorted(named[package][0])}, installed is {version}")
        if not users <= named[package][1]:
            fail(f"the notices do not name {package} for {', '.join(sorted(users - named[package][1]))}")
        if not re.search(rf"^Notices of .*\b{re.escape(package)} {re.escape(version)}\b", notices, re.M):
            fail(f"the notices carry no copyright file of {package}")
    print(f"notices: {len(needed)} packages in the binaries, all named" if not faults else "notices: incomplete")

    with open(os.path.join(folder, "sbom.cdx.json")) as file:
        bom = json.load(file)
    if planted is not None:
        plant(bom, planted)
    store = {}
    for name in os.listdir(schemas):
        if name.endswith(".schema.json"):
            with open(os.path.join(schemas, name)) as file:
                store[f"http://cyclonedx.org/schema/{name}"] = json.load(file)
    schema = store["http://cyclonedx.org/schema/bom-1.5.SNAPSHOT.schema.json"]
    resolver = jsonschema.RefResolver(base_uri="http://cyclonedx.org/schema/bom-1.5.SNAPSHOT.schema.json",
                                      referrer=schema, store=store)
    errors = sorted(jsonschema.Draft7Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())
                    .iter_errors(bom), key=str)
    for error in errors[:5]:
        fail(f"sbom.cdx.json: {'/'.join(map(str, error.absolute_path))}: {error.message}")
    if bom.get("specVersion") != "1.5":
        fail(f"sbom.cdx.json is CycloneDX {bom.get('specVersion')}, expected 1.5")
    components = {c.get("name"): c for c in bom.get("components", [])}
    for binary in binaries:
        with open(os.path.join(folder, binary), "rb") as file:
            digest = hashlib.sha256(file.read()).hexdigest()
        hashes = [h.get("content") for h in components.get(binary, {}).get("hashes", []) if h.get("alg") == "SHA-256"]
        if hashes != [digest]:
            fail(f"sbom.cdx.json gives {binary} the SHA-256 {hashes}, the file's is {digest}")
    purls = {c.get("purl", "") for c in bom.get("components", [])}
    for package in needed:
        if not any(p.startswith(f"pkg:deb/debian/{package}@") for p in purls):
            fail(f"sbom.cdx.json has no pkg:deb/debian/{package}@... component")

    # Each component has a package URL and a reference of its own.
    entries = [bom.get("metadata", {}).get("component", {})] + bom.get("components", [])
    for key in ("purl", "bom-ref"):
        seen = {}
        for entry in entries:
            if not entry.get(key):
                fail(f"sbom.cdx.json: the component {entry.get('name')} has no {key}")
            elif entry[key] in seen:
                fail(f"sbom.cdx.json: {seen[entry[key]]} and {entry.get('name')} share the {key} {entry[key]}")
            else:
                seen[entry[key]] = entry.get("name")
    # A licence expression covers every licence of the sources it was read for.
    checked = 0
    for entry in bom.get("components", []):
        sources = [o.get("location") for o in entry.get("evidence", {}).get("occurrences", [])]
        package = re.match(r"pkg:deb/debian/([^@]+)@", entry.get("purl", ""))
        if not sources or not package:
            continue
        with open(f"/usr/share/doc/{package.group(1)}/copyright", encoding="utf-8", errors="replace") as file:
            text = file.read()
        words = licence_words(entry)
        for source in sources:
            names = stanza_licences(text, source)
            if not names:
                fail(f"sbom.cdx.json: {entry['name']} names {source}, which no stanza of {package.group(1)}'s "
                     f"copyright file names")
            for name in sorted(names):
                if not any(w.lower() in (name.lower(), "licenseref-" + name.lower().replace(" ", "-")) or
                           (w == "MIT" and name.lower() == "expat") for w in words):
                    fail(f"sbom.cdx.json: the licence of {entry['name']} ({' '.join(sorted(words))}) lacks "
                         f"{name}, the licence of {source}")
            checked += 1
    print(f"sbom.cdx.json: every component with a package URL of its own; {checked} sources' licences in their "
          f"components' expressions")
    print(f"sbom.cdx.json: valid CycloneDX 1.5, {len(components)} components" if not errors else "sbom: invalid")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
