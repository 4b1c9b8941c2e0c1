# Run by CPack once the files are in the staging directory, before it packs them: adds what a
# Debian package carries beside them and compresses what Debian keeps compressed. Each package is
# staged in a folder named after its component: sysaudio, and python for python3-sysaudio.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(program "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/sysaudio${CPACK_PACKAGING_INSTALL_PREFIX}")
set(python_client "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/python${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${program}/share/doc/sysaudio/README.md"
   OR NOT EXISTS "${program}/share/man/man1/sysaudio.1"
   OR NOT EXISTS "${python_client}/lib/python3/dist-packages/sysaudio_client.py")
  message(FATAL_ERROR "the staged files are not where this script looks: "
                      "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()

file(STRINGS "${SYSAUDIO_DEBIAN_CHANGELOG}" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^sysaudio \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "${SYSAUDIO_DEBIAN_CHANGELOG} has no entry for ${CPACK_PACKAGE_VERSION} "
                      "at its top; add one")
endif()

# Stripped as Debian's own packaging tools strip, without the sections nothing reads.
execute_process(COMMAND "${SYSAUDIO_STRIP}" --remove-section=.comment --remove-section=.note
                        "${program}/bin/sysaudio" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "strip ${program}/bin/sysaudio: ${status}")
endif()

function(compress source target)
  execute_process(COMMAND gzip -9n --stdout "${source}" OUTPUT_FILE "${target}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: ${status}")
  endif()
  file(CHMOD "${target}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

compress("${program}/share/man/man1/sysaudio.1" "${program}/share/man/man1/sysaudio.1.gz")
file(REMOVE "${program}/share/man/man1/sysaudio.1")

# Every package's documentation folder holds the changelog and the copyright file, which carries
# the licence in the form Debian reads. A package whose version has no Debian revision is a
# native one, whose changelog is changelog.gz.
function(add_debian_documents doc)
  file(MAKE_DIRECTORY "${doc}")
  compress("${SYSAUDIO_DEBIAN_CHANGELOG}" "${doc}/changelog.gz")
  file(COPY_FILE "${SYSAUDIO_DEBIAN_COPYRIGHT}" "${doc}/copyright")
  file(CHMOD "${doc}/copyright" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

add_debian_documents("${program}/share/doc/sysaudio")
file(REMOVE "${program}/share/doc/sysaudio/LICENSE")
add_debian_documents("${python_client}/share/doc/python3-sysaudio")
