# The hardening flags of Debian's packages (dpkg-buildflags with hardening=+all, as g++ 12 on
# bookworm takes them) for every target of a build whose environment gives none of its own:
#   -fstack-protector-strong        a canary in every function with an array or an address taken
#   -D_FORTIFY_SOURCE=2             checked forms of the string and I/O calls (needs optimisation,
#                                   so not in a Debug build)
#   -fstack-clash-protection        large stack frames probed page by page
#   -fcf-protection                 control-flow marks (x86)
#   -Wl,-z,relro -Wl,-z,now         relocations read-only after start, every symbol bound at start
# Position-independent executables are the compiler's default on Debian.
#
# A packager's flags win whole: with CFLAGS or CXXFLAGS in the environment (or CMAKE_C_FLAGS /
# CMAKE_CXX_FLAGS given) no compile flag is added, with LDFLAGS (or the linker flag variables) no
# link flag. The sanitizer and fuzz builds add none: their instrumentation replaces the checked
# calls and the canary. AGENT_HARDENING_ADDED says what was added (compile, fortify, link) and
# AGENT_HARDENING_COMPILE_FLAGS the compile flags; the test of the agent's ELF (tests/packaging)
# checks them.
include(CheckCXXCompilerFlag)

set(AGENT_HARDENING_ADDED "")
set(AGENT_HARDENING_COMPILE_FLAGS "")
if(AGENT_SANITIZE OR AGENT_FUZZ)
  return()
endif()

if(CMAKE_C_FLAGS STREQUAL "" AND CMAKE_CXX_FLAGS STREQUAL "")
  set(hardening_compile -fstack-protector-strong)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "AGENT_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      list(APPEND hardening_compile ${flag})
    endif()
  endforeach()
  add_compile_options(${hardening_compile})
  set(AGENT_HARDENING_COMPILE_FLAGS ${hardening_compile})
  # Only an optimised build may fortify: glibc warns otherwise, which -Werror makes fatal.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  list(APPEND AGENT_HARDENING_ADDED compile)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(APPEND AGENT_HARDENING_ADDED fortify)
  endif()
endif()

if(CMAKE_EXE_LINKER_FLAGS STREQUAL "" AND CMAKE_SHARED_LINKER_FLAGS STREQUAL "")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  list(APPEND AGENT_HARDENING_ADDED link)
endif()
