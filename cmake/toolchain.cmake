# Compiler launcher, linker and sanitizer settings shared by every target.

find_program(QUARN_CCACHE ccache)
if(QUARN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUARN_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUARN_CCACHE})
endif()

find_program(QUARN_MOLD mold)
if(QUARN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Start-up code (static initialisers, .text.startup) and code the compiler judged cold
# (.text.unlikely) each get a place of their own in the program instead of lying between the
# functions they came with, so that starting touches fewer of the program's pages.
add_link_options(-Wl,-z,keep-text-section-prefix)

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
