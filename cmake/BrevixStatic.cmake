# A fully static list_profiles, for cameras that prefer one file.
#
# A static binary cannot load a shared library lazily, so everything the
# program links is in the file. Sections per function and per datum, and the
# linker's garbage collection, drop what main never reaches: the modules that
# no path of this program calls cost file size, not start-up work.
# The binary stays position independent (static-pie) for ASLR.

# brevix_static_program(target): links target as a static PIE and drops the
# sections that its entry point never reaches. Its objects need
# -ffunction-sections -fdata-sections, which BREVIX_STATIC sets for the whole
# program; a target built apart (a benchmark floor) gets them here.
function(brevix_static_program target)
  # CMake's own link flag for PIE on or off (-pie, -no-pie) would come last
  # and undo -static-pie, so the target asks for position-independent code by
  # hand and leaves the property unset.
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
  set_property(TARGET ${target} PROPERTY BREVIX_STATIC_PROGRAM ON)
  target_compile_options(${target} PRIVATE -fPIE -ffunction-sections -fdata-sections)
  target_link_options(${target} PRIVATE -static-pie -Wl,--gc-sections)
endfunction()

# brevix_static_pkg(prefix): makes the imported target PkgConfig::<prefix>
# link its static archives (with pkg-config's --static list) into the targets
# marked by brevix_static_program, and the shared libraries into all others,
# so the tests and helpers of a static build still link as usual.
function(brevix_static_pkg prefix)
  set(archives)
  foreach(lib IN LISTS ${prefix}_STATIC_LIBRARIES)
    find_library(BREVIX_STATIC_${lib} NAMES lib${lib}.a
                 HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
    if(NOT BREVIX_STATIC_${lib})
      message(FATAL_ERROR "BREVIX_STATIC: no static archive lib${lib}.a for ${prefix}")
    endif()
    list(APPEND archives "${BREVIX_STATIC_${lib}}")
  endforeach()
  list(APPEND archives ${${prefix}_STATIC_LDFLAGS_OTHER})
  get_target_property(shared PkgConfig::${prefix} INTERFACE_LINK_LIBRARIES)
  string(REPLACE ";" "$<SEMICOLON>" archives "${archives}")
  string(REPLACE ";" "$<SEMICOLON>" shared "${shared}")
  set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:BREVIX_STATIC_PROGRAM>>,${archives},${shared}>")
endfunction()

if(BREVIX_STATIC AND BREVIX_SANITIZE)
  message(FATAL_ERROR "BREVIX_STATIC and BREVIX_SANITIZE do not go together")
endif()
if(BREVIX_STATIC)
  add_compile_options(-ffunction-sections -fdata-sections)
  brevix_static_pkg(GLIB)
endif()
