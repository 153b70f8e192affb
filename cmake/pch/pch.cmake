# Precompiled headers shared by the packages.
#
# Every package's library and test binaries reuse one of a few precompiled headers instead of
# parsing the standard library, Boost.Asio, Qt and GoogleTest again in each unit:
#
#   engine       the libraries of the engine and the core (cmake/pch/engine.h)
#   engine_test  their test binaries: engine.h, Boost.Asio and GoogleTest (cmake/pch/engine_test.h)
#   qt           the libraries of the application's QT packages (cmake/pch/qt.h)
#   qt_test      their test binaries: qt.h and GoogleTest (cmake/pch/qt_test.h)
#
# Each group is made once, by a small object library `quarn_pch_<group>`, and the packages take
# it with REUSE_FROM. g++ uses a precompiled header only where the unit is compiled with the same
# code-generation options and with the same definition of every macro the header looks at (it
# warns, -Winvalid-pch, and parses the header as text otherwise), so each group is made with the
# flags of its users: position-independent code as a library (-fPIC) or as a program (-fPIE; the
# Qt packages' programs compile with -fPIC too, from Qt's own usage requirements), and only
# definitions that every user has (GoogleTest's for the test groups, QT_NO_DEBUG where Qt sets
# it): a unit may define more, as long as the header does not look at them.
#
# Units keep their own includes; the headers only make them cheaper. A build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON (the fuzz preset) compiles every unit without them, and
# so shows a unit that needs an include it does not name.

set(QUARN_PCH_DIR ${CMAKE_CURRENT_LIST_DIR})

# The object library that makes the precompiled header of `group`, on first use.
function(quarn_pch_group group)
  set(donor quarn_pch_${group})
  if(TARGET ${donor})
    return()
  endif()
  add_library(${donor} OBJECT ${QUARN_PCH_DIR}/pch.cpp)
  target_include_directories(${donor} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${donor} PRIVATE Threads::Threads)
  if(group MATCHES "^qt")
    # The Qt modules' headers and options, without their QT_<MODULE>_LIB definitions: g++ takes
    # a header only in units that define every macro it was made with, and a package linking
    # Qt Core alone does not define QT_QML_LIB.
    foreach(lib Qt6::Core Qt6::Network Qt6::Qml QCoro6::Core)
      target_include_directories(${donor} SYSTEM PRIVATE
                                 $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_options(${donor} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
      target_compile_definitions(${donor} PRIVATE
        $<FILTER:$<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>,EXCLUDE,_LIB$>)
    endforeach()
  endif()
  if(group MATCHES "_test$")
    target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
    if(group STREQUAL "engine_test")
      # The engine's test binaries are programs (-fPIE); the Qt ones end in Qt's -fPIC.
      set_target_properties(${donor} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${donor} PRIVATE -fPIE)
    endif()
  endif()
  # The header is named relative to the project root (on every package's include path), so that
  # the generated cmake_pch.hxx holds no absolute path and the compiler cache matches it in
  # another checkout.
  target_precompile_headers(${donor} PRIVATE "\"cmake/pch/${group}.h\"")
endfunction()

# Compiles `target` with the precompiled header of `group`.
function(quarn_use_pch target group)
  quarn_pch_group(${group})
  target_precompile_headers(${target} REUSE_FROM quarn_pch_${group})
  set_property(GLOBAL APPEND PROPERTY QUARN_PCH_USERS ${target})
endfunction()

# A target given compile options of its own (-fvisibility=hidden, a sanitizer of its own, ...)
# compiles without the shared header: its units would take the header's declarations as made
# with the group's options (g++ accepts a header made without -fvisibility=hidden, and the
# library would then export what it declares). Runs once, after every package is added.
function(quarn_pch_check_users)
  get_property(users GLOBAL PROPERTY QUARN_PCH_USERS)
  get_directory_property(common DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  foreach(target IN LISTS users)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options)
      list(REMOVE_ITEM options ${common})
    endif()
    if(options)
      set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quarn_pch_check_users)
