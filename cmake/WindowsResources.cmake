# The Windows client's resources (version information and the event log's
# message table, compiled by windmc and windres from packaging/windows/), and
# the test of the installer.
enable_language(RC)
find_program(QUELMARIN_WINDMC NAMES ${MINGW_TRIPLET}-windmc x86_64-w64-mingw32-windmc REQUIRED)

set(QUELMARIN_RC_DIR ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${QUELMARIN_RC_DIR})
add_custom_command(
  OUTPUT ${QUELMARIN_RC_DIR}/messages.rc ${QUELMARIN_RC_DIR}/messages.h
  COMMAND ${QUELMARIN_WINDMC} -h ${QUELMARIN_RC_DIR} -r ${QUELMARIN_RC_DIR}
          ${CMAKE_SOURCE_DIR}/packaging/windows/messages.mc
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/windows/messages.mc
  COMMENT "Compiling the event log's message table")
add_custom_target(quelmarin_messages DEPENDS ${QUELMARIN_RC_DIR}/messages.rc)

set(QUELMARIN_RC_NAME quelmarin)
set(QUELMARIN_RC_DESCRIPTION "${PROJECT_DESCRIPTION}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/quelmarin.rc.in
               ${QUELMARIN_RC_DIR}/quelmarin.rc @ONLY)
set_source_files_properties(${QUELMARIN_RC_DIR}/quelmarin.rc PROPERTIES
  OBJECT_DEPENDS "${QUELMARIN_RC_DIR}/messages.rc;${CMAKE_SOURCE_DIR}/packaging/windows/messages.mc")
target_sources(quelmarin PRIVATE ${QUELMARIN_RC_DIR}/quelmarin.rc)
target_include_directories(quelmarin PRIVATE ${QUELMARIN_RC_DIR})
add_dependencies(quelmarin quelmarin_messages)

# The installer's custom action (packaging/windows/msi_action.cpp): a DLL
# that runs the client and writes what it says into the installation's log.
add_library(quelmarin-msi SHARED ${CMAKE_SOURCE_DIR}/packaging/windows/msi_action.cpp)
set_target_properties(quelmarin-msi PROPERTIES PREFIX "" OUTPUT_NAME quelmarin-msi)
target_link_libraries(quelmarin-msi PRIVATE msi)
target_link_options(quelmarin-msi PRIVATE -static -static-libgcc -static-libstdc++)

# The installer and the zip, built and installed under Wine as an
# administrator would (tests/packaging/windows_msi_test.sh).
if(QUELMARIN_TESTS)
  add_test(NAME packaging.windows_msi
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/packaging/windows_msi_test.sh
                   ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(packaging.windows_msi PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  # What Wine does not enforce: the sequence tables against Windows
  # Installer's ordering rules.
  add_test(NAME packaging.windows_msi_rules
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/packaging/windows_msi_rules_test.py
                   ${CMAKE_SOURCE_DIR})
  set_tests_properties(packaging.windows_msi_rules PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
