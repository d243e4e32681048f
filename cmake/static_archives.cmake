# link_static_archives(<target>)
#
# Links a program with the static archives Debian ships for the third-party libraries instead of
# their shared objects, and with the C++ runtime statically (cmake/link_static_archives.sh, run
# as the target's linker launcher), so that it maps and relocates a handful of shared objects at
# start instead of about twenty. --as-needed leaves out the shared objects nothing then refers to;
# the relative relocations are packed (DT_RELR), a few kilobytes for the loader instead of 900.
# Sanitizer builds are left as they are.
function(link_static_archives target)
  if(AGENT_SANITIZE)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/link_static_archives.sh)
  target_link_options(${target} PRIVATE "LINKER:--as-needed" "LINKER:-z,pack-relative-relocs")
endfunction()
