# The crash explorer's preload shim (tests/crash/shim.cpp): a shared object
# the explorer loads into the real client with LD_PRELOAD. Linux only, and
# not in the sanitizer build, whose runtime must come first in the process
# and would see the shim's calls as its own.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT QUELMARIN_SANITIZE)
  add_library(quelmarin-crash-shim MODULE tests/crash/shim.cpp)
  set_target_properties(quelmarin-crash-shim PROPERTIES PREFIX "")
  target_link_libraries(quelmarin-crash-shim PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(quelmarin_tests quelmarin-crash-shim)
  target_compile_definitions(quelmarin_tests PRIVATE
    QUELMARIN_CRASH_SHIM="$<TARGET_FILE:quelmarin-crash-shim>")
endif()
