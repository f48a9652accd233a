#!/usr/bin/python3
"""Checks a 64-bit Windows PE file against the binary-analysis rules a
release scan applies, as far as the file itself can show them.

    python3 scripts/check-pe.py FILE...

Needs Debian's python3-pefile. Prints the file's version (its version
resource's FileVersion), its DllCharacteristics, its extended
characteristics and its guard flags, then one line per rule:
"pass BA2008 EnableControlFlowGuard: ...", "FAIL BA2009 ...", or "n/a" with
the reason. Exit status 0 when every file passes every rule, 1 when a rule
fails, 2 when a file cannot be read as a 64-bit PE.

Rules left out, because only the records of MSVC's own PDBs (compiland and
build-information records, which clang and lld do not write) show them:
BA2002 DoNotIncorporateVulnerableDependencies, BA2004
EnableSecureSourceCodeHashing (the PDB's checksums are checked with
llvm-pdbutil instead), BA2006 BuildWithSecureTools, BA2007
EnableCriticalCompilerWarnings, BA2011 EnableStackProtection as BinSkim reads
it (per compiland; here the file's SecurityCookie stands for it), BA2013
InitializeStackProtection, BA2014 DoNotDisableStackProtectionForFunctions,
BA2024 EnableSpectreMitigations, BA2026 EnableMicrosoftCompilerSdlSwitch,
BA2027 EnableSourceLink. BA2018 EnableSafeSEH concerns 32-bit x86 only.
"""
import struct
import sys

import pefile

DLL_FLAGS = {0x0020: "HIGH_ENTROPY_VA", 0x0040: "DYNAMIC_BASE", 0x0080: "FORCE_INTEGRITY",
             0x0100: "NX_COMPAT", 0x0200: "NO_ISOLATION", 0x0400: "NO_SEH", 0x0800: "NO_BIND",
             0x1000: "APPCONTAINER", 0x2000: "WDM_DRIVER", 0x4000: "GUARD_CF",
             0x8000: "TERMINAL_SERVER_AWARE"}
EX_FLAGS = {0x01: "CET_COMPAT", 0x02: "CET_COMPAT_STRICT_MODE", 0x04: "CET_SET_CONTEXT_IP_VALIDATION_RELAXED_MODE",
            0x08: "CET_DYNAMIC_APIS_ALLOW_IN_PROC", 0x40: "FORWARD_CFI_COMPAT"}
GUARD_FLAGS = {0x100: "CF_INSTRUMENTED", 0x200: "CFW_INSTRUMENTED", 0x400: "CF_FUNCTION_TABLE_PRESENT",
               0x800: "SECURITY_COOKIE_UNUSED", 0x1000: "PROTECT_DELAYLOAD_IAT",
               0x2000: "DELAYLOAD_IAT_IN_ITS_OWN_SECTION", 0x4000: "CF_EXPORT_SUPPRESSION_INFO_PRESENT",
               0x8000: "CF_ENABLE_EXPORT_SUPPRESSION", 0x10000: "CF_LONGJUMP_TABLE_PRESENT",
               0x400000: "EH_CONTINUATION_TABLE_PRESENT"}
DEFAULT_COOKIE_64 = 0x00002B992DDFA232
IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20
SCN_EXECUTE, SCN_WRITE, SCN_SHARED = 0x20000000, 0x80000000, 0x10000000
# DER object identifiers of the digest algorithms a signature may use.
OID_SHA256 = bytes.fromhex("0609608648016503040201")
OID_SHA1 = bytes.fromhex("06052b0e03021a")
OID_MD5 = bytes.fromhex("06082a864886f70d0205")


def names(value, table):
    return " ".join(name for bit, name in sorted(table.items()) if value & bit) or "none"


class Report:
    def __init__(self, path):
        self.path = path
        self.failed = False

    def rule(self, rule, ok, detail):
        verdict = "n/a " if ok is None else ("pass" if ok else "FAIL")
        self.failed |= ok is False
        print(f"  {verdict} {rule}: {detail}")


def extended_characteristics(pe):
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if entry.struct.Type == IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS and entry.struct.SizeOfData >= 4:
            offset = entry.struct.PointerToRawData
            return struct.unpack_from("<I", pe.__data__, offset)[0]
    return None


def file_version(pe):
    """The version resource's FileVersion text, or None."""
    for info in getattr(pe, "FileInfo", None) or []:
        for block in info:
            for table in getattr(block, "StringTable", []):
                version = table.entries.get(b"FileVersion")
                if version:
                    return version.decode(errors="replace")
    return None


def check(path):
    try:
        pe = pefile.PE(path)
    except (OSError, pefile.PEFormatError) as error:
        print(f"check-pe: {path}: not a readable PE file ({error})", file=sys.stderr)
        return 2
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        print(f"check-pe: {path}: not a 64-bit (PE32+) image", file=sys.stderr)
        return 2
    report = Report(path)
    header = pe.OPTIONAL_HEADER
    flags = header.DllCharacteristics
    extended = extended_characteristics(pe)
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    config = config.struct if config is not None else None
    guard = getattr(config, "GuardFlags", 0) if config is not None else 0
    print(f"{path}:")
    version = file_version(pe)
    print("  version " + (version if version else "none (no version resource)"))
    print(f"  DllCharacteristics 0x{flags:04X} ({names(flags, DLL_FLAGS)})")
    print(f"  extended characteristics "
          + ("none (no debug entry of type 20)" if extended is None else f"0x{extended:X} ({names(extended, EX_FLAGS)})"))
    print(f"  GuardFlags " + ("none (no load configuration)" if config is None
                              else f"0x{guard:X} ({names(guard, GUARD_FLAGS)})"))

    base = header.ImageBase
    report.rule("BA2001 LoadImageAboveFourGigabyteAddress", base > 0xFFFFFFFF, f"preferred base 0x{base:X}")

    relocations = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]].Size
    report.rule("BA2009 EnableAddressSpaceLayoutRandomization",
                bool(flags & 0x0040) and relocations > 0,
                f"DYNAMIC_BASE {'set' if flags & 0x0040 else 'missing'}, relocations {relocations} bytes")
    report.rule("BA2015 EnableHighEntropyVirtualAddresses", bool(flags & 0x0020),
                f"HIGH_ENTROPY_VA {'set' if flags & 0x0020 else 'missing'}")
    report.rule("BA2016 MarkImageAsNXCompatible", bool(flags & 0x0100),
                f"NX_COMPAT {'set' if flags & 0x0100 else 'missing'}")

    check_pointer = getattr(config, "GuardCFCheckFunctionPointer", 0) if config is not None else 0
    cfg = bool(flags & 0x4000) and bool(guard & 0x100) and check_pointer != 0
    report.rule("BA2008 EnableControlFlowGuard", cfg,
                f"GUARD_CF {'set' if flags & 0x4000 else 'missing'}, "
                f"CF_INSTRUMENTED {'set' if guard & 0x100 else 'missing'}, "
                f"check function pointer 0x{check_pointer:X}")

    report.rule("BA2025 EnableShadowStack", extended is not None and bool(extended & 0x01),
                "CET_COMPAT " + ("set" if extended is not None and extended & 0x01 else "missing"))

    cookie_va = getattr(config, "SecurityCookie", 0) if config is not None else 0
    report.rule("BA2011 EnableStackProtection (SecurityCookie)", cookie_va != 0,
                f"load configuration's SecurityCookie 0x{cookie_va:X}")
    if cookie_va:
        try:
            value = struct.unpack("<Q", pe.get_data(cookie_va - base, 8))[0]
        except (pefile.PEFormatError, struct.error):
            value = None
        report.rule("BA2012 DoNotModifyStackProtectionCookie", value == DEFAULT_COOKIE_64,
                    "the cookie in the file is " + ("unreadable" if value is None else f"0x{value:X}")
                    + f" (the loader randomises 0x{DEFAULT_COOKIE_64:X} only)")
    else:
        report.rule("BA2012 DoNotModifyStackProtectionCookie", False, "no SecurityCookie to check")

    shared = [s.Name.rstrip(b"\0").decode(errors="replace") for s in pe.sections
              if s.Characteristics & SCN_WRITE and s.Characteristics & SCN_SHARED]
    report.rule("BA2019 DoNotMarkWritableSectionsAsShared", not shared,
                "shared writable sections: " + (" ".join(shared) or "none"))
    wx = [s.Name.rstrip(b"\0").decode(errors="replace") for s in pe.sections
          if s.Characteristics & SCN_WRITE and s.Characteristics & SCN_EXECUTE]
    report.rule("BA2021 DoNotMarkWritableSectionsAsExecutable", not wx,
                "writable executable sections: " + (" ".join(wx) or "none"))
    imports = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]].VirtualAddress
    holder = pe.get_section_by_rva(imports) if imports else None
    report.rule("BA2010 DoNotMarkImportsSectionAsExecutable",
                holder is None or not holder.Characteristics & SCN_EXECUTE,
                "imports in " + (holder.Name.rstrip(b"\0").decode(errors="replace") if holder else "no section"))

    security = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    if security.VirtualAddress and security.Size:
        # The certificate table lies outside the image: VirtualAddress is a
        # file offset. Its PKCS#7 names the digest algorithms it uses.
        blob = pe.__data__[security.VirtualAddress:security.VirtualAddress + security.Size]
        weak = [name for name, oid in (("SHA-1", OID_SHA1), ("MD5", OID_MD5)) if oid in blob]
        report.rule("BA2022 SignSecurely", OID_SHA256 in blob and not weak,
                    "signature digests: " + " ".join((["SHA-256"] if OID_SHA256 in blob else []) + weak))
    else:
        report.rule("BA2022 SignSecurely", None, "not signed")
    report.rule("BA2018 EnableSafeSEH", None, "32-bit x86 only")
    return 1 if report.failed else 0


def main(argv):
    if len(argv) < 2:
        print("usage: python3 scripts/check-pe.py FILE...", file=sys.stderr)
        return 2
    return max(check(path) for path in argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
