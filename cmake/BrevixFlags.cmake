# Compiler and linker flags of the program's own code.
#
# The program is started once per request, so what it links is paid on every
# request: no C++ runtime (no exceptions, no RTTI, no operator new), and only
# the shared libraries that the code really calls (--as-needed).

set(BREVIX_COMMON_FLAGS -Wall -Wextra -Wformat -Werror=format-security
    "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
set(BREVIX_LINK_FLAGS -Wl,--as-needed)

if(BREVIX_HARDENING AND NOT BREVIX_SANITIZE)
  # Debian's hardening=+all: fortify, stack protector, PIE, full RELRO.
  list(APPEND BREVIX_COMMON_FLAGS -D_FORTIFY_SOURCE=2 -fstack-protector-strong
       -fstack-clash-protection)
  list(APPEND BREVIX_LINK_FLAGS -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()

if(BREVIX_SANITIZE)
  set(BREVIX_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${BREVIX_SANITIZE_FLAGS})
  add_link_options(${BREVIX_SANITIZE_FLAGS})
endif()

# brevix_program_flags(target): flags for a target of the program itself.
function(brevix_program_flags target)
  target_compile_options(${target} PRIVATE ${BREVIX_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${BREVIX_LINK_FLAGS})
  endif()
endfunction()
