# The crash explorer's preload shim (tests/crash/shim.cpp): a shared object
# the explorer loads into the real client with LD_PRELOAD. Linux only.
#
# In the sanitizer build the client carries ASan, whose runtime must come
# first in the process: the shim is built without the sanitizers and
# preloaded after the ASan runtime ("libasan.so:shim.so"), so that the
# client's calls reach ASan's interceptors, then the shim, then the C
# library.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(quelmarin-crash-shim MODULE tests/crash/shim.cpp)
  set_target_properties(quelmarin-crash-shim PROPERTIES PREFIX "")
  target_link_libraries(quelmarin-crash-shim PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(quelmarin_tests quelmarin-crash-shim)
  set(QUELMARIN_CRASH_PRELOAD "$<TARGET_FILE:quelmarin-crash-shim>")
  if(QUELMARIN_SANITIZE)
    target_compile_options(quelmarin-crash-shim PRIVATE -fno-sanitize=all)
    target_link_options(quelmarin-crash-shim PRIVATE -fno-sanitize=all)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE QUELMARIN_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(QUELMARIN_ASAN_RUNTIME "${QUELMARIN_ASAN_RUNTIME}" REALPATH)
    set(QUELMARIN_CRASH_PRELOAD "${QUELMARIN_ASAN_RUNTIME}:${QUELMARIN_CRASH_PRELOAD}")
  endif()
  target_compile_definitions(quelmarin_tests PRIVATE
    QUELMARIN_CRASH_SHIM="${QUELMARIN_CRASH_PRELOAD}")
endif()
