# Installation and the Debian package.
#
# The client is a daemon and goes to sbin; the gateway simulator is a tool
# for trying the client out and goes to bin. The service units (the single
# client quelmarin.service and the template quelmarin@.service, one instance
# per group of pharmacy terminals) go to the system unit directory,
# installed but not enabled; the single client's settings and the log
# rotation go to /etc, where the package keeps them as conffiles, and the
# retention of the request copies to tmpfiles.d. The maintainer scripts
# (packaging/debian) make the user and the directories. The programs are
# built hardened (cmake/Hardening.cmake).
include(GNUInstallDirs)

set(QUELMARIN_SYSCONFDIR "/etc" CACHE PATH "Where the service settings and log rotation go")
set(QUELMARIN_SYSTEMD_UNITDIR "/lib/systemd/system" CACHE PATH "Where the service unit goes")
set(QUELMARIN_TMPFILESDIR "/usr/lib/tmpfiles.d" CACHE PATH "Where the retention rule goes")
set(QUELMARIN_SYSTEMD_GENERATORDIR "/lib/systemd/system-generators" CACHE PATH
    "Where the generator of the units' mount ordering goes")
set(QUELMARIN_DEBIAN ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian)

install(TARGETS quelmarin RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quelmarin-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog are installed compressed, without a
# timestamp in the gzip header, so that two builds of one version give the
# same package.
set(QUELMARIN_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/docs/quelmarin.8)
set(QUELMARIN_GATEWAY_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/docs/quelmarin-gateway.1)
set(QUELMARIN_COMPRESSED)
foreach(source IN ITEMS ${QUELMARIN_MAN_PAGE} ${QUELMARIN_GATEWAY_MAN_PAGE}
                        ${QUELMARIN_DEBIAN}/changelog)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "changelog")
    set(name changelog.Debian)
  endif()
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${source} ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND QUELMARIN_COMPRESSED ${compressed})
endforeach()
add_custom_target(quelmarin_compressed_docs ALL DEPENDS ${QUELMARIN_COMPRESSED})
# What an installation and the package take from the build, and no more:
# `make build` and `make package` build this, not the test suite, and
# installing (CPack included) builds nothing itself.
add_custom_target(quelmarin_installed)
add_dependencies(quelmarin_installed quelmarin quelmarin-gateway quelmarin_compressed_docs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quelmarin.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quelmarin-gateway.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz ${QUELMARIN_DEBIAN}/copyright
              ${QUELMARIN_DEBIAN}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The reference a pharmacy application's developer writes requests from.
install(FILES docs/requests.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/request.xml examples/request-items-rule.xml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${QUELMARIN_DEBIAN}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quelmarin)

install(FILES examples/quelmarin.service examples/quelmarin@.service
        DESTINATION ${QUELMARIN_SYSTEMD_UNITDIR})
# The metrics for node_exporter's textfile collector: a timer its service
# pulls in (a drop-in of its unit), so that nothing is enabled and nothing
# runs where node_exporter is not installed. The alert rules and the
# dashboard for the monitoring system.
install(FILES examples/quelmarin-metrics.service examples/quelmarin-metrics.timer
        DESTINATION ${QUELMARIN_SYSTEMD_UNITDIR})
install(FILES examples/prometheus-node-exporter.service.d/quelmarin.conf
        DESTINATION ${QUELMARIN_SYSTEMD_UNITDIR}/prometheus-node-exporter.service.d)
install(FILES examples/monitoring/quelmarin.rules.yml examples/monitoring/quelmarin.rules.test.yml
              examples/monitoring/quelmarin-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/monitoring)
# The units' order after the mounts of the directories the settings name.
install(PROGRAMS packaging/systemd/quelmarin-generator
        DESTINATION ${QUELMARIN_SYSTEMD_GENERATORDIR})
# The units' check that the settings name a gateway before the client starts.
install(PROGRAMS packaging/libexec/quelmarin-configured
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quelmarin)
install(FILES examples/quelmarin.tmpfiles DESTINATION ${QUELMARIN_TMPFILESDIR}
        RENAME quelmarin.conf)
install(FILES examples/quelmarin-instance.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The settings of the instances of quelmarin@.service, one NAME.conf each.
install(DIRECTORY DESTINATION ${QUELMARIN_SYSCONFDIR}/quelmarin)
install(FILES examples/quelmarin.default DESTINATION ${QUELMARIN_SYSCONFDIR}/default
        RENAME quelmarin)
install(FILES examples/quelmarin.logrotate DESTINATION ${QUELMARIN_SYSCONFDIR}/logrotate.d
        RENAME quelmarin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelmarin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: the package's changelog.Debian names version-revision.
set(CPACK_DEBIAN_PACKAGE_RELEASE 3)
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUELMARIN_DEBIAN}/conffiles ${QUELMARIN_DEBIAN}/postinst ${QUELMARIN_DEBIAN}/prerm
    ${QUELMARIN_DEBIAN}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# Tests of the installed form: the package, the manual page, the service unit
# and log rotation.
# Each skips (exit status 77) when a tool it needs is missing.
if(QUELMARIN_TESTS)
  set(QUELMARIN_PACKAGING_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging)
  # The shipped package is the release build's, hardened as Debian's are;
  # a sanitizer or debug build is packaged only to be tried.
  if(NOT QUELMARIN_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(QUELMARIN_PACKAGE_HARDENED hardened)
  else()
    set(QUELMARIN_PACKAGE_HARDENED not-hardened)
  endif()
  add_test(NAME packaging.debian_package
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/debian_package_test.sh
                   ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${QUELMARIN_DEBIAN}/changelog
                   ${QUELMARIN_PACKAGE_HARDENED})
  add_test(NAME packaging.debian_install
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/debian_install_test.sh ${CMAKE_BINARY_DIR})
  add_test(NAME packaging.manual_page
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/manual_page_test.sh
                   ${QUELMARIN_MAN_PAGE} $<TARGET_FILE:quelmarin>)
  add_test(NAME packaging.gateway_manual_page
           COMMAND sh -c "LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \"$1\" 2>&1 >/dev/null | grep . && exit 1; groff -man -ww -z \"$1\"" sh ${QUELMARIN_GATEWAY_MAN_PAGE})
  add_test(NAME packaging.service_unit
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/service_unit_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/examples $<TARGET_FILE:quelmarin>)
  add_test(NAME packaging.logrotate
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/logrotate_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/examples $<TARGET_FILE:quelmarin>)
  # The README's simulator example leaves the checkout clean.
  add_test(NAME packaging.readme_example
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/readme_example_test.sh ${CMAKE_CURRENT_SOURCE_DIR}
                   $<TARGET_FILE:quelmarin> $<TARGET_FILE:quelmarin-gateway>)
  add_test(NAME packaging.monitoring
           COMMAND sh ${QUELMARIN_PACKAGING_TESTS}/monitoring_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/examples/monitoring $<TARGET_FILE:quelmarin>)
  # The Windows installer's sequence tables against Windows Installer's
  # ordering rules; it needs only wixl and msiinfo, not the Windows build.
  add_test(NAME packaging.windows_msi_rules
           COMMAND python3 ${QUELMARIN_PACKAGING_TESTS}/windows_msi_rules_test.py
                   ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(packaging.debian_package packaging.debian_install packaging.manual_page packaging.service_unit
                       packaging.logrotate packaging.readme_example packaging.monitoring
                       packaging.windows_msi_rules
                       PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
