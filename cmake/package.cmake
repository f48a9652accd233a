# Makes the Windows release package of the module. Included by the build's
# make-package.cmake (cmake/package-target.cmake), which sets SOURCE_DIR (the
# checkout), OBJCOPY (llvm-objcopy), PDBUTIL (llvm-pdbutil), PYTHON (Debian's,
# with python3-pefile), VERSION (the project's), MODULE (kor_nvapi.dll), CHECKED
# (kor_nvapi_checked.dll, or empty), HOST (qora-host.exe, or empty), HEADERS and SCENARIOS (lists separated by "|"), EXAMPLE
# (minimal_host.c), GUIDE (integrators.md), README (README.txt), ORIGINS (the
# build's copied header libraries, for the notices) and PACKAGE
# (<dir>/<name>.zip). Each binary's PDB lies beside it.
#
# <name>.zip holds one folder, <name>/, with
#   kor_nvapi.dll        the module, without the DWARF that the runtime's
#                        objects bring (its own symbols are in its PDB);
#   kor_nvapi_checked.dll
#                        the checked build of the module, the same (when
#                        given): it also reports the host's breaches of the
#                        contract;
#   qora-host.exe        the host simulator, the same (when given);
#   symbols/             the PDBs in a symbol store's layout,
#                        <pdb>/<GUID><age>/<pdb>, for a debugger's symbol path;
#   README.txt           the package's own guide, with CRLF line ends;
#   LICENSE, SECURITY.md the project's licence and security policy;
#   THIRD-PARTY-NOTICES.txt
#                        every third-party component in the binaries, with
#                        its version, licence and notices, derived from the
#                        Debian packages that built them;
#   sbom.cdx.json        the same as a CycloneDX 1.5 bill of materials, with
#                        the binaries' SHA-256;
#   SHA256SUMS           the SHA-256 of every other file, as sha256sum -c reads it;
#   include/             the public headers;
#   examples/            minimal_host.c;
#   scenarios/           the simulator's example scripts;
#   docs/integrators.md  the integrators' guide, with a note that the paths of
#                        the source repository it names are not in the package.
#
# The environment gives the rest:
#   SOURCE_DATE_EPOCH    the time every zip entry carries; when it is not set,
#                        the time of SOURCE_DIR's last commit;
#   KOR_SIGN_CERT, KOR_SIGN_KEY
#                        optional, together: a PEM certificate (chain) and its
#                        PEM private key; the DLL and the simulator are then
#                        signed with Authenticode (osslsigncode) before the
#                        checksums are made;
#   KOR_SIGN_PASS_FILE   the file holding an encrypted key's passphrase;
#   KOR_SIGN_TIMESTAMP_URL
#                        an RFC 3161 time-stamping service; only then does the
#                        signature carry a timestamp.
# The folder is staged in <dir> and removed once zipped.
foreach(input SOURCE_DIR OBJCOPY PDBUTIL PYTHON VERSION MODULE HEADERS EXAMPLE SCENARIOS GUIDE README ORIGINS PACKAGE)
  if(NOT ${input})
    message(FATAL_ERROR "package.cmake: -D${input}=... is missing")
  endif()
endforeach()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "package.cmake: SOURCE_DATE_EPOCH must be set to the last commit's time "
                      "(seconds since 1970) when ${SOURCE_DIR} is no git checkout; got '${epoch}'")
endif()
# Python isolated from the builder's settings (PYTHONPATH and the like, the
# user's site folder): the scripts read PE files with Debian's pefile only.
set(PYTHON ${PYTHON} -I)
string(REPLACE "|" ";" HEADERS "${HEADERS}")
string(REPLACE "|" ";" SCENARIOS "${SCENARIOS}")

get_filename_component(dist ${PACKAGE} DIRECTORY)
get_filename_component(name ${PACKAGE} NAME_WLE)
get_filename_component(module ${MODULE} NAME)
set(stage ${dist}/${name})
file(REMOVE_RECURSE ${stage} ${PACKAGE})
file(MAKE_DIRECTORY ${stage}/include ${stage}/examples ${stage}/scenarios ${stage}/docs)

# The PE timestamp is the linker's hash of the content; the PDBs stay as
# linked, and the programs lose only the DWARF sections, which would answer a
# debugger before the PDB does.
execute_process(COMMAND ${OBJCOPY} --strip-debug ${MODULE} ${stage}/${module}
                COMMAND_ERROR_IS_FATAL ANY)
set(programs ${module})
if(CHECKED)
  get_filename_component(checked ${CHECKED} NAME)
  execute_process(COMMAND ${OBJCOPY} --strip-debug ${CHECKED} ${stage}/${checked}
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND programs ${checked})
endif()
if(HOST)
  execute_process(COMMAND ${OBJCOPY} --strip-debug ${HOST} ${stage}/qora-host.exe
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND programs qora-host.exe)
endif()
set(binary_pdbs "")
foreach(program IN LISTS programs)
  if(program STREQUAL module)
    set(built ${MODULE})
  elseif(CHECKED AND program STREQUAL checked)
    set(built ${CHECKED})
  else()
    set(built ${HOST})
  endif()
  get_filename_component(built_dir ${built} DIRECTORY)
  get_filename_component(built_name ${built} NAME_WLE)
  set(pdb ${built_dir}/${built_name}.pdb)
  execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/packaging/release_files.py symbol-path ${stage}/${program}
                  OUTPUT_VARIABLE symbol_path OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(symbol_dir ${stage}/symbols/${symbol_path} DIRECTORY)
  file(MAKE_DIRECTORY ${symbol_dir})
  file(COPY_FILE ${pdb} ${stage}/symbols/${symbol_path})
  list(APPEND binary_pdbs ${program}=${pdb}=${built})
endforeach()

# Authenticode. The passphrase goes to osslsigncode as a file name, never as
# an argument, so that it shows in no process list.
# Relative paths are taken from the folder the build runs in.
set(cert "$ENV{KOR_SIGN_CERT}")
set(key "$ENV{KOR_SIGN_KEY}")
set(pass_file "$ENV{KOR_SIGN_PASS_FILE}")
if(cert OR key)
  foreach(variable KOR_SIGN_CERT KOR_SIGN_KEY)
    if(NOT EXISTS "$ENV{${variable}}" OR IS_DIRECTORY "$ENV{${variable}}")
      message(FATAL_ERROR "package.cmake: ${variable} must name a PEM file, got '$ENV{${variable}}'")
    endif()
  endforeach()
  get_filename_component(cert "${cert}" ABSOLUTE)
  get_filename_component(key "${key}" ABSOLUTE)
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "package.cmake: signing needs osslsigncode (apt-get install osslsigncode)")
  endif()
  set(pass_arguments "")
  if(NOT pass_file STREQUAL "")
    if(NOT EXISTS "${pass_file}" OR IS_DIRECTORY "${pass_file}")
      message(FATAL_ERROR "package.cmake: KOR_SIGN_PASS_FILE names no file: '${pass_file}'")
    endif()
    get_filename_component(pass_file "${pass_file}" ABSOLUTE)
    set(pass_arguments -readpass "${pass_file}")
  else()
    # Without a passphrase file an encrypted key would make osslsigncode ask
    # on the terminal, or fail without one.
    file(STRINGS "${key}" encrypted REGEX "ENCRYPTED")
    if(encrypted)
      message(FATAL_ERROR "package.cmake: ${key} is encrypted; set KOR_SIGN_PASS_FILE to the file "
                          "holding its passphrase")
    endif()
  endif()
  set(timestamp_arguments "")
  if(NOT "$ENV{KOR_SIGN_TIMESTAMP_URL}" STREQUAL "")
    set(timestamp_arguments -ts "$ENV{KOR_SIGN_TIMESTAMP_URL}")
  endif()
  foreach(program IN LISTS programs)
    execute_process(COMMAND ${OSSLSIGNCODE} sign -certs ${cert} -key ${key} ${pass_arguments}
                            -h sha256 -n kor_nvapi ${timestamp_arguments}
                            -in ${program} -out ${program}.signed
                    WORKING_DIRECTORY ${stage}
                    RESULT_VARIABLE signed
                    OUTPUT_QUIET)
    if(NOT signed EQUAL 0)
      message(FATAL_ERROR "package.cmake: osslsigncode could not sign ${program} (status ${signed})")
    endif()
    file(RENAME ${stage}/${program}.signed ${stage}/${program})
    message(STATUS "Signed ${program}")
  endforeach()
endif()

# The notices and the bill of materials describe the programs as shipped:
# signed, when they are.
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/packaging/release_files.py notices ${PDBUTIL} ${ORIGINS}
                        ${VERSION} ${epoch} ${stage}/THIRD-PARTY-NOTICES.txt ${stage}/sbom.cdx.json
                        ${binary_pdbs}
                WORKING_DIRECTORY ${stage}
                COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${SOURCE_DIR}/LICENSE ${SOURCE_DIR}/SECURITY.md DESTINATION ${stage})
file(COPY ${HEADERS} DESTINATION ${stage}/include)
file(COPY ${EXAMPLE} DESTINATION ${stage}/examples)
file(COPY ${SCENARIOS} DESTINATION ${stage}/scenarios)
# README.txt is for Notepad: CRLF line ends.
file(READ ${README} readme)
string(REPLACE "\n" "\r\n" readme "${readme}")
file(WRITE ${stage}/README.txt "${readme}")
file(READ ${GUIDE} guide)
file(WRITE ${stage}/docs/integrators.md
"> This copy of the guide comes with the release package ${name}. The package
> holds the DLL and qora-host.exe at its top, their PDBs in symbols/, the public
> headers in include/, the example in examples/ and the scenarios in
> scenarios/. Paths the guide names beyond those (Sources/, vocabulary/,
> tools/, tests/, scripts/, cmake/, build/, ...) are paths of the source
> repository, not of this package.

${guide}")

# Every file but the list itself, by its path in the folder.
file(GLOB_RECURSE files RELATIVE ${stage} ${stage}/*)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
  file(SHA256 ${stage}/${file} hash)
  string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE ${stage}/SHA256SUMS "${sums}")

execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../packaging/make_zip.py
                        ${stage} ${PACKAGE} ${epoch}
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
