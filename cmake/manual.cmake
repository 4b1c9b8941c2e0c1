# The manual page and the --help text, both made from doc/sysaudio.1.txt so they say the same.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(SYSAUDIO_MANUAL "${PROJECT_BINARY_DIR}/doc/sysaudio.1")
set(sysaudio_usage_header "${PROJECT_BINARY_DIR}/generated/usage_text.h")
add_custom_command(
  OUTPUT "${SYSAUDIO_MANUAL}" "${sysaudio_usage_header}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/doc"
          "${PROJECT_BINARY_DIR}/generated"
  COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/doc/render_manual.py"
          "${PROJECT_SOURCE_DIR}/doc/sysaudio.1.txt" --version "${PROJECT_VERSION}"
          --manual "${SYSAUDIO_MANUAL}" --header "${sysaudio_usage_header}"
  DEPENDS "${PROJECT_SOURCE_DIR}/doc/render_manual.py" "${PROJECT_SOURCE_DIR}/doc/sysaudio.1.txt"
  COMMENT "Making the manual page and the --help text"
  VERBATIM)
target_sources(sysaudio_core PRIVATE "${sysaudio_usage_header}")
target_include_directories(sysaudio_core PRIVATE "${PROJECT_BINARY_DIR}/generated")
# The manual is built with the program, so that an install finds it.
add_custom_target(sysaudio_manual ALL DEPENDS "${SYSAUDIO_MANUAL}")

if(SYSAUDIO_BUILD_TESTS)
  add_test(NAME manual_renderer
           COMMAND Python3::Interpreter -m unittest -v test_render_manual
           WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/doc")
  set_tests_properties(manual_renderer PROPERTIES LABELS unit)
  # groff as man(1) runs it, with every warning on: a stray request or escape in the source shows.
  # Debian's man(1) is groff, so on Linux it is required; macOS 13 and later ship none (their
  # man(1) is mandoc), so there the check is left out when groff is absent.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_program(SYSAUDIO_GROFF groff REQUIRED)
  else()
    find_program(SYSAUDIO_GROFF groff)
  endif()
  if(SYSAUDIO_GROFF)
    add_test(NAME manual_formats_cleanly
             COMMAND sh -c "warnings=$(\"$0\" -man -Tutf8 -ww -z \"$1\" 2>&1) && [ -z \"$warnings\" ] || { echo \"$warnings\"; exit 1; }"
                     "${SYSAUDIO_GROFF}" "${SYSAUDIO_MANUAL}")
    set_tests_properties(manual_formats_cleanly PROPERTIES LABELS unit)
  else()
    message(STATUS "groff not found: the manual page's formatting check (manual_formats_cleanly) is skipped")
  endif()
endif()
