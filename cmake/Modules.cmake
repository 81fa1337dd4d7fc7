# One static library per module of src/, linked as the layers allow: a module
# uses only the modules it names below, and the build refuses an include that
# reaches any other (checked at configure time, file by file), so the layers
# cannot drift. The graph, bottom first:
#
#   log, metrics
#   trx, socket, file            -> log
#   xml                          -> trx, file, log
#   config                       -> file, log
#   workdir                      -> file
#   gatewaycall                  -> socket, trx, log
#   recovery                     -> workdir, file, log
#   contingency                  -> recovery, xml, workdir, gatewaycall, trx, file, log
#   intake                       -> workdir, file, log
#   driver                       -> everything above
#
# Platform layers come in pairs named *_posix.cpp and *_win32.cpp; only the
# one for the target platform is built.
set(QUELMARIN_MODULES)

# Refuses an include in `files` of a module outside `allowed`.
function(quelmarin_check_includes name files allowed)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used IN_LIST allowed)
        message(FATAL_ERROR "${file}: module '${name}' may not include '${used}/' "
                            "(it may: ${allowed}); see cmake/Modules.cmake")
      endif()
    endforeach()
  endforeach()
endfunction()

function(quelmarin_module name)
  cmake_parse_arguments(MODULE "" "" "USES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.h)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER headers EXCLUDE REGEX "_test\\.h$")
  list(FILTER sources EXCLUDE REGEX "src/driver/main\\.cpp$")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()

  # Every include of another module must name one this module uses. Its
  # tests may reach further down, to what the modules it uses are built on (a
  # forwarding test stands a gateway up on the socket layer), never up or
  # sideways.
  set(below ${MODULE_USES})
  foreach(used ${MODULE_USES})
    get_property(under GLOBAL PROPERTY QUELMARIN_BELOW_${used})
    list(APPEND below ${under})
  endforeach()
  list(REMOVE_DUPLICATES below)
  set_property(GLOBAL PROPERTY QUELMARIN_BELOW_${name} ${below})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*_test.cpp
       ${CMAKE_SOURCE_DIR}/src/${name}/*_test.h)
  quelmarin_check_includes("${name}" "${sources};${headers}" "${name};${MODULE_USES}")
  quelmarin_check_includes("${name}" "${tests}" "${name};${below}")

  add_library(quelmarin_${name} STATIC ${sources})
  target_include_directories(quelmarin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(quelmarin_${name} PUBLIC QUELMARIN_VERSION="${PROJECT_VERSION}")
  foreach(used ${MODULE_USES})
    target_link_libraries(quelmarin_${name} PUBLIC quelmarin_${used})
  endforeach()
  set(QUELMARIN_MODULES ${QUELMARIN_MODULES} quelmarin_${name} PARENT_SCOPE)
endfunction()

quelmarin_module(log)
quelmarin_module(metrics)
quelmarin_module(trx USES log)
quelmarin_module(socket USES log)
quelmarin_module(file USES log)
quelmarin_module(xml USES trx file log)
quelmarin_module(config USES file log)
quelmarin_module(workdir USES file)
quelmarin_module(gatewaycall USES socket trx log)
quelmarin_module(recovery USES workdir file log)
quelmarin_module(contingency USES recovery xml workdir gatewaycall trx file log)
quelmarin_module(intake USES workdir file log)
quelmarin_module(driver USES recovery intake contingency xml workdir gatewaycall socket trx file config log metrics)

target_link_libraries(quelmarin_xml PUBLIC ${QUELMARIN_LIBXML2})
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(quelmarin_log PUBLIC Threads::Threads)
  target_link_libraries(quelmarin_socket PUBLIC Threads::Threads)
else()
  target_link_libraries(quelmarin_socket PUBLIC ws2_32)
  target_link_libraries(quelmarin_config PUBLIC advapi32)
  target_link_libraries(quelmarin_driver PUBLIC advapi32)
endif()

# Everything, for the programs and the tests.
add_library(quelmarin_core INTERFACE)
target_link_libraries(quelmarin_core INTERFACE ${QUELMARIN_MODULES})
