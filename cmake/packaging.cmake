# Installing (cmake --install) and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

# Debian's own compiler and linker flags (dpkg-buildflags), every hardening feature on, as a
# package built by Debian's tools has them. The README's package build turns this on, and
# ci/package-check.sh builds the package with the README's commands, so that the package a user
# builds is the one CI checks. A DEB_BUILD_MAINT_OPTIONS in the environment replaces
# hardening=+all. They go to the targets of this directory, sysaudio's own; the tests, built in
# directories of their own, keep theirs.
option(SYSAUDIO_DEBIAN_BUILD_FLAGS "Build sysaudio with Debian's build flags, all hardening on" OFF)
if(SYSAUDIO_DEBIAN_BUILD_FLAGS)
  find_program(SYSAUDIO_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(debian_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  else()
    set(debian_maint_options hardening=+all)
  endif()
  # CMake reads no CPPFLAGS, so Debian's preprocessor flags (_FORTIFY_SOURCE) join the
  # compiler's. Run from the source directory, whose path -ffile-prefix-map then takes out.
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env "DEB_BUILD_MAINT_OPTIONS=${debian_maint_options}"
              "${SYSAUDIO_DPKG_BUILDFLAGS}" --get ${kind}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE debian_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_CXX_FLAGS " ${debian_CPPFLAGS} ${debian_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${debian_LDFLAGS}")
endif()

install(TARGETS sysaudio RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT sysaudio)
install(FILES "${SYSAUDIO_MANUAL}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT sysaudio)
install(FILES README.md LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT sysaudio)
# The Python client goes to the package python3-sysaudio, where Debian's python3 imports it
# from. A plain cmake --install leaves it out: under /usr/local, python3 would not find it there,
# and pip installs it anywhere else (pip install clients/python).
install(FILES clients/python/sysaudio_client.py DESTINATION lib/python3/dist-packages
        COMPONENT python EXCLUDE_FROM_ALL)

# Debian's copyright file, made from LICENSE so the licence has one text.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" sysaudio_license)
if(NOT sysaudio_license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission .*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE is not the MIT licence text this build knows how to read")
endif()
set(sysaudio_copyright_holder "${CMAKE_MATCH_1}")
string(REPLACE "\n" "\n " sysaudio_license_text " ${CMAKE_MATCH_2}")
string(REPLACE "\n \n" "\n .\n" sysaudio_license_text "${sysaudio_license_text}")
set(SYSAUDIO_DEBIAN_COPYRIGHT "${PROJECT_BINARY_DIR}/debian/copyright")
file(WRITE "${SYSAUDIO_DEBIAN_COPYRIGHT}"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: sysaudio\n"
     "\n"
     "Files: *\n"
     "Copyright: ${sysaudio_copyright_holder}\n"
     "License: Expat\n"
     "${sysaudio_license_text}\n")

set(SYSAUDIO_PACKAGE_MAINTAINER "The sysaudio authors <sysaudio@example.org>"
    CACHE STRING "Maintainer of the Debian package, as Name <address>")

set(CPACK_PACKAGE_NAME sysaudio)
set(CPACK_PACKAGE_VENDOR "the sysaudio authors")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SYSAUDIO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's description starts with its own summary line; so CPACK_PACKAGE_DESCRIPTION_SUMMARY
# stays unset, which CPack would put before both.
set(CPACK_DEBIAN_SYSAUDIO_DESCRIPTION
    "capture the system audio as a stream of mono float samples\n"
    "sysaudio is a small helper program that a desktop application starts to\n"
    "receive the machine's system audio: everything the machine plays, except\n"
    "the audio of the application that started it, mixed to one channel of\n"
    "32-bit floating-point samples at the rate it is given, as one continuous\n"
    "stream on standard output. Live transcription, meeting notes and audio\n"
    "analysis read that stream for hours.\n"
    "\n"
    "It captures from the session's PipeWire server.")
string(CONCAT CPACK_DEBIAN_SYSAUDIO_DESCRIPTION ${CPACK_DEBIAN_SYSAUDIO_DESCRIPTION})
# The libraries come from dpkg-shlibdeps. A capture also needs a running PipeWire server and a
# session manager, which no library link shows. Desktop applications mostly play through the
# PulseAudio interface, whose streams reach the PipeWire server, and so sysaudio, only through
# pipewire-pulse.
set(CPACK_DEBIAN_SYSAUDIO_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SYSAUDIO_PACKAGE_DEPENDS "pipewire, wireplumber | pipewire-media-session")
set(CPACK_DEBIAN_SYSAUDIO_PACKAGE_RECOMMENDS "pipewire-pulse")

# Two packages: sysaudio, and the Python client beside it, which runs the sysaudio of the same
# version. numpy only changes the type of the sample arrays.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL sysaudio python)
set(CPACK_DEBIAN_SYSAUDIO_PACKAGE_NAME sysaudio)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-sysaudio)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, sysaudio (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-numpy")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python client of sysaudio, the system audio capture helper\n"
    "sysaudio_client runs sysaudio, the helper that captures the machine's\n"
    "system audio as mono float samples, and reads its samples: it starts it\n"
    "at a rate, waits until it is ready or raises its error, hands over whole\n"
    "samples (numpy arrays when numpy is installed, else array('f')), tells an\n"
    "error from a stop and from an unexpected end, and stops it cleanly.")
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION ${CPACK_DEBIAN_PYTHON_DESCRIPTION})
# What Debian wants beside the installed files: the copyright file, the changelog, and the
# manual compressed.
set(SYSAUDIO_DEBIAN_CHANGELOG "${PROJECT_SOURCE_DIR}/packaging/debian/changelog")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debian-files.cmake")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/debian/cpack-config.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}"
     "set(SYSAUDIO_DEBIAN_COPYRIGHT \"${SYSAUDIO_DEBIAN_COPYRIGHT}\")\n"
     "set(SYSAUDIO_DEBIAN_CHANGELOG \"${SYSAUDIO_DEBIAN_CHANGELOG}\")\n"
     "set(SYSAUDIO_STRIP \"${CMAKE_STRIP}\")\n")
include(CPack)
