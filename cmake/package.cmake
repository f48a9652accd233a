# Makes the Windows release package of the module.
#
#   cmake -DOBJCOPY=<objcopy> -DMODULE=<kor_nvapi.dll> -DHEADER=<kor_iface.h>
#         -DGUIDE=<integrators.md> -DPACKAGE=<dir>/<name>.zip -P package.cmake
#
# <name>.zip holds one folder, <name>/, with
#   kor_nvapi.dll        the module without its symbols and debug data,
#                        naming its debug file through a GNU debuglink;
#   kor_nvapi.dll.debug  the symbols and debug data, for a debugger;
#   kor_iface.h          the ABI header a host builds against;
#   integrators.md       the integrators' guide;
#   SHA256SUMS           the SHA-256 of the four, as sha256sum -c reads it.
# The folder is staged in <dir> and removed once zipped.
foreach(input OBJCOPY MODULE HEADER GUIDE PACKAGE)
  if(NOT ${input})
    message(FATAL_ERROR "package.cmake: -D${input}=... is missing")
  endif()
endforeach()

get_filename_component(dist ${PACKAGE} DIRECTORY)
get_filename_component(name ${PACKAGE} NAME_WLE)
get_filename_component(module ${MODULE} NAME)
get_filename_component(header ${HEADER} NAME)
get_filename_component(guide ${GUIDE} NAME)
set(stage ${dist}/${name})
file(REMOVE_RECURSE ${stage} ${PACKAGE})
file(MAKE_DIRECTORY ${stage})

# The debug file first: the debuglink carries its CRC.
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${MODULE} ${stage}/${module}.debug
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --strip-all --add-gnu-debuglink=${module}.debug
                        ${MODULE} ${module}
                WORKING_DIRECTORY ${stage}
                COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${HEADER} ${GUIDE} DESTINATION ${stage})

set(sums "")
foreach(file IN ITEMS ${module} ${module}.debug ${header} ${guide})
  file(SHA256 ${stage}/${file} hash)
  string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE ${stage}/SHA256SUMS "${sums}")

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${PACKAGE} --format=zip ${name}
                WORKING_DIRECTORY ${dist}
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
