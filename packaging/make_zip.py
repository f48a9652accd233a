#!/usr/bin/env python3
"""Writes a zip whose bytes depend on the files' contents alone.

    make_zip.py FOLDER ZIP EPOCH

Packs FOLDER (its last path component becomes the zip's one top folder) into
ZIP: entries sorted by path, folders before what they hold, every entry
stamped with EPOCH (seconds since 1970, UTC, as SOURCE_DATE_EPOCH gives
it; zip times have a resolution of two seconds), folders 0755 and files 0644
(.exe and .dll files 0755), no owner, no extra fields, deflated at level 9.
Exits 2 with one line on a wrong argument.
"""
import os
import sys
import time
import zipfile


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: make_zip.py FOLDER ZIP EPOCH\n")
        return 2
    folder, archive, epoch_text = argv[1], argv[2], argv[3]
    try:
        epoch = int(epoch_text)
    except ValueError:
        sys.stderr.write(f"make_zip.py: EPOCH must be a number of seconds, got '{epoch_text}'\n")
        return 2
    if not os.path.isdir(folder):
        sys.stderr.write(f"make_zip.py: {folder} is not a folder\n")
        return 2
    # Zip times start in 1980.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))

    top = os.path.basename(os.path.normpath(folder))
    entries = [(top + "/", None)]
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        relative = os.path.relpath(root, folder)
        prefix = top + "/" if relative == "." else top + "/" + relative.replace(os.sep, "/") + "/"
        entries += [(prefix + d + "/", None) for d in dirs]
        entries += [(prefix + f, os.path.join(root, f)) for f in files]
    entries.sort(key=lambda entry: entry[0])

    with zipfile.ZipFile(archive, "w") as zip_file:
        for name, path in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix: the permission bits below are read
            if path is None:
                info.external_attr = (0o40755 << 16) | 0x10
                zip_file.writestr(info, b"")
                continue
            executable = name.endswith((".exe", ".dll"))
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source:
                zip_file.writestr(info, source.read(), compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
