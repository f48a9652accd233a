#!/bin/sh
# Runs one command of the Windows build (a compile, an assembly, a resource
# compile, a link) in an environment that the build sets here, not in the
# builder's. Every compile and link rule of a build with the toolchain file
# cmake/mingw-w64-x86_64.cmake goes through it (RULE_LAUNCH_COMPILE and
# RULE_LAUNCH_LINK).
#
# What the builder's environment would bring in: clang's driver reads
# LIBRARY_PATH (each folder becomes a -libpath of the link, and lld writes
# the link's command line into every PDB, so the GUIDs change), CPATH,
# C_INCLUDE_PATH, CPLUS_INCLUDE_PATH and OBJC_INCLUDE_PATH (more header
# folders), COMPILER_PATH and GCC_EXEC_PREFIX (where it finds its programs),
# CCC_OVERRIDE_OPTIONS (edits its arguments) and SOURCE_DATE_EPOCH
# (__DATE__, __TIME__); lld-link reads LINK and _LINK_ (more arguments, in
# the MinGW driver's links too); PATH picks the programs the drivers run; TZ
# and the locale reach any date or text a tool writes; the umask, the modes
# of what it writes. None of them can be
# switched off by a flag (clang adds LIBRARY_PATH's folders even with
# -nostdlib, and lld-link cannot leave its command line out of the PDB), so
# the command gets none of them: an empty environment, then these.
umask 022
exec /usr/bin/env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 TZ=UTC SOURCE_DATE_EPOCH=0 "$@"
