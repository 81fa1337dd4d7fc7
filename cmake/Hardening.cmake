# The hardening Debian builds its own packages with (dpkg-buildflags with
# hardening=+all): position-independent executables, a stack protector,
# fortified libc calls, and relocations made read-only at start-up. The
# packaged programs are the release build's, so every Linux build gets them.
# _FORTIFY_SOURCE needs optimization, so the debug and sanitizer builds go
# without it; the Windows build keeps its own flags.
if(WIN32)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE QUELMARIN_PIE_OUTPUT LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# The tests pass formats held in variables on purpose (an empty message, a
# message with a percent sign), which format-security refuses.
add_compile_options(
  -fstack-protector-strong -Wformat
  "$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,quelmarin_tests>>:-Werror=format-security>")
# Branch-target instructions for control-flow protection: harmless where the
# C library's start-up files lack them (as Debian's do today, so the linked
# program carries no IBT/SHSTK note and hardening-check is run without that
# check), and effective once they have them.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options(-fcf-protection)
endif()
if(NOT QUELMARIN_SANITIZE)
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
