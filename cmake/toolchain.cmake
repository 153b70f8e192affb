# Compiler launcher, linker and sanitizer settings shared by every target.

find_program(QUARN_CCACHE ccache)
if(QUARN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUARN_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUARN_CCACHE})
endif()

# Every C++ unit compiles with -pthread (the program is threaded throughout, and Threads::Threads
# adds nothing on a C library with threads built in), so that the units of a package agree with
# the shared precompiled headers of cmake/pch/pch.cmake: -pthread defines _REENTRANT, which the
# Boost and C library headers look at, and g++ refuses a precompiled header made with a macro
# the unit defines otherwise.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)

# The compiler cache caches units that use a precompiled header when g++ writes the header's
# name into the preprocessed unit (-fpch-preprocess) and the cache is sloppy about the header's
# definitions and time macros (CCACHE_SLOPPINESS in scripts/test: pch_defines,time_macros).
if(QUARN_CCACHE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

find_program(QUARN_MOLD mold)
if(QUARN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Start-up code (static initialisers, .text.startup) and code the compiler judged cold
# (.text.unlikely) each get a place of their own in the program instead of lying between the
# functions they came with, so that starting touches fewer of the program's pages.
add_link_options(-Wl,-z,keep-text-section-prefix)

# Optimised builds give each function a section of its own, so that a program's link can lay
# out the functions that run while it starts side by side (quarn_order_start_up below; the list
# of the engine's program is cmake/start_up_order.txt, written by cmake/start_up_order.py). The
# ordering needs a linker that takes --symbol-ordering-file (lld; mold 1.x does not); a function
# missing from the list is laid out as usual.
if(NOT QUARN_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-ffunction-sections)
  set(QUARN_FUNCTION_SECTIONS ON)
endif()
find_program(QUARN_LLD ld.lld)
function(quarn_order_start_up target list)
  if(QUARN_FUNCTION_SECTIONS AND QUARN_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${list}
                        -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
  endif()
endfunction()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames trip a false positive in g++ 12.
  add_compile_options(-Wno-mismatched-new-delete)
endif()

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the function-type checks for coroutine frames ("Cannot represent a
    # difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
