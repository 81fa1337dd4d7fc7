# Installation and the Debian package.
#
# The client is a daemon and goes to sbin; the gateway simulator is a tool
# for trying the client out and goes to bin. The service unit, its settings
# file and the logrotate file are examples that an administrator adapts, so
# they go with the documentation rather than into /etc or /lib/systemd.
include(GNUInstallDirs)

install(TARGETS quelmarin RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quelmarin-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages are installed compressed, without a timestamp in the gzip
# header, so that two builds of one version give the same package.
set(QUELMARIN_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/docs/quelmarin.8)
set(QUELMARIN_MAN_PAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/quelmarin.8.gz)
add_custom_command(
  OUTPUT ${QUELMARIN_MAN_PAGE_GZ}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${QUELMARIN_MAN_PAGE} ${QUELMARIN_MAN_PAGE_GZ}
  DEPENDS ${QUELMARIN_MAN_PAGE}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(quelmarin_man_page ALL DEPENDS ${QUELMARIN_MAN_PAGE_GZ})
install(FILES ${QUELMARIN_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

file(GLOB QUELMARIN_DOCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
install(FILES README.md ${QUELMARIN_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelmarin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quelmarin")
set(CPACK_PACKAGE_CONTACT "Quelmarin developers <dev@quelmarin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Validates pharmacy prescriptions online against a validation gateway.\n\
A pharmacy application drops one XML request file per prescription into an\n\
input directory; the client sends each request to the gateway over TCP and\n\
writes the answer as the response file into an output directory. When the\n\
gateway cannot answer, the client authorizes the prescription by itself,\n\
queues the request and forwards the queue later.\n\
.\n\
Also contains quelmarin-gateway, a gateway simulator for trying the client out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the libraries the programs link (libxml2, the C and
# C++ runtimes) and declares them with the versions they need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")
include(CPack)

# Tests of the installed form: the package, the manual page, the service unit
# and log rotation.
# Each skips (exit status 77) when a tool it needs is missing.
if(QUELMARIN_TESTS)
  set(QUELMARIN_PACKAGING_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging)
  add_test(NAME packaging.debian_package
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/debian_package_test.sh
                   ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  add_test(NAME packaging.manual_page
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/manual_page_test.sh
                   ${QUELMARIN_MAN_PAGE} $<TARGET_FILE:quelmarin>)
  add_test(NAME packaging.service_unit
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/service_unit_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/examples $<TARGET_FILE:quelmarin>)
  add_test(NAME packaging.logrotate
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/logrotate_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/examples $<TARGET_FILE:quelmarin>)
  set_tests_properties(packaging.debian_package packaging.manual_page packaging.service_unit
                       packaging.logrotate PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
