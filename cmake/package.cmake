# The package helper: one static library and one GoogleTest binary per package folder.
#
#   quarn_package(
#     NAME   tarvex_common_errors          # target name; defaults to the folder path joined by "_"
#     DEPS   tarvex_common_x ...           # other packages (public dependencies)
#     LIBS   OpenSSL::SSL ...              # outside libraries (public)
#     TEST_LIBS ...                        # extra libraries for the test binary only
#     TEST_DEPS tarvex_testing ...         # packages the test binaries link (test support)
#     TEST_ONLY                            # a test-support package (see below)
#     QT                                   # a Qt package of the application (see below)
#     QML_URI QuarnVPN.Common              # with QT: the library is also a static QML module
#     TEST_PREFIX json_editor.             # optional prefix of the discovered test names
#   )
#
# Sources are the folder's *.cpp files and those of its internal/ folder; files ending in
# _test.cpp go to the test binary `<name>_test`, registered with ctest and labelled "unit";
# files ending in _integration_test.cpp (tests that start real peers) go to a second binary
# `<name>_integration_test`, labelled "integration". Test binaries of packages without QT load
# the libraries of cmake/lazy_library.cmake on first use, as the engine's program does.
# A package that has no .cpp file of its own becomes an INTERFACE library.
#
# The library and the test binaries compile with one of the shared precompiled headers of
# cmake/pch/pch.cmake: the engine's and the core's packages with "engine" (tests "engine_test"),
# QT packages with "qt" (tests "qt_test").
#
# A TEST_ONLY package (tarvex/testing, the general toolkit, and the test-support libraries of
# single packages) holds code that only tests use. It is built only with QUARN_BUILD_TESTS, other
# packages reach it through TEST_DEPS only (a DEPS entry on it stops the configuration), and it
# gets a test binary only when it has tests of its own.
#
# A QT package (the application's folders under app/) gets AUTOMOC on its library and test
# binaries, and its test binaries start from the Qt GoogleTest main (cmake/qt_gtest_main.cpp):
# it makes the Qt application object, offscreen unless QT_QPA_PLATFORM is set, and gives each
# test process temporary XDG data, config and runtime folders of its own (the Quick Test main
# does the same). With QML_URI the
# library is a static QML module of that URI made of the folder's *.qml files below it (the
# files of tests/ excepted); its `tests/tst_*.qml` files form a Qt Quick Test binary
# `<name>_qmltest`, run with the offscreen platform and the software scene graph. Packages
# without QT get none of this.

include(${CMAKE_CURRENT_LIST_DIR}/pch/pch.cmake)

function(quarn_package)
  cmake_parse_arguments(P "TEST_ONLY;QT" "NAME;QML_URI;TEST_PREFIX" "DEPS;LIBS;TEST_LIBS;TEST_DEPS" ${ARGN})
  if(NOT P_NAME)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" P_NAME ${rel})
  endif()
  if(P_TEST_ONLY)
    if(NOT QUARN_BUILD_TESTS)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY QUARN_TEST_ONLY_PACKAGES ${P_NAME})
  else()
    set_property(GLOBAL APPEND PROPERTY QUARN_PRODUCTION_PACKAGES ${P_NAME})
  endif()
  set_property(GLOBAL PROPERTY QUARN_PACKAGE_DEPS_${P_NAME} ${P_DEPS})

  file(GLOB all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(integration_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_integration_test\\.cpp$")
      list(APPEND integration_sources ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(pch_group engine)
  if(P_QT)
    set(pch_group qt)
  endif()
  if(lib_sources)
    add_library(${P_NAME} STATIC ${lib_sources})
    target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} ${P_LIBS} Threads::Threads)
    quarn_use_pch(${P_NAME} ${pch_group})
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} ${P_LIBS} Threads::Threads)
  endif()

  set(gtest_main GTest::gtest_main)
  if(P_QT)
    quarn_qt_package_library(${P_NAME} "${P_QML_URI}")
    quarn_qt_gtest_main_target()
    set(gtest_main quarn_qt_gtest_main)
  endif()

  # The engine's packages are tested through the first-use stubs that tarvex-run links. The core
  # library's packages are not: the library is loaded by the application, which links its
  # libraries as usual (and GCC 12's LeakSanitizer crashes walking the thread-local blocks of a
  # library loaded after start in one of their tests).
  set(engine_package OFF)
  if(NOT P_QT AND P_NAME MATCHES "^(tarvex|nimbat)_")
    set(engine_package ON)
  endif()
  # Test binaries of packages without Qt are linked as fixed-address programs: under the
  # undefined-behaviour checker most of their data is the checks' descriptors, each holding
  # pointers, which a position-independent program relocates (and so copies into its memory) at
  # every start, once per test. Qt's binaries stay position-independent, as Qt requires.
  set(test_link_options "")
  if(NOT P_QT)
    set(test_link_options -no-pie)
  endif()
  if(QUARN_BUILD_TESTS AND test_sources)
    add_executable(${P_NAME}_test ${test_sources})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} ${P_TEST_LIBS}
                          GTest::gmock ${gtest_main})
    quarn_use_pch(${P_NAME}_test ${pch_group}_test)
    target_link_options(${P_NAME}_test PRIVATE ${test_link_options})
    if(P_QT)
      set_target_properties(${P_NAME}_test PROPERTIES AUTOMOC ON)
    endif()
    if(engine_package)
      quarn_link_lazily(${P_NAME}_test)
    endif()
    gtest_discover_tests(${P_NAME}_test
      TEST_PREFIX "${P_TEST_PREFIX}"
      PROPERTIES LABELS unit TIMEOUT 300
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60)
  endif()
  if(QUARN_BUILD_TESTS AND integration_sources)
    add_executable(${P_NAME}_integration_test ${integration_sources})
    target_link_libraries(${P_NAME}_integration_test PRIVATE ${P_NAME} ${P_TEST_DEPS} ${P_TEST_LIBS}
                          GTest::gmock ${gtest_main})
    quarn_use_pch(${P_NAME}_integration_test ${pch_group}_test)
    target_link_options(${P_NAME}_integration_test PRIVATE ${test_link_options})
    if(P_QT)
      set_target_properties(${P_NAME}_integration_test PROPERTIES AUTOMOC ON)
    endif()
    if(engine_package)
      quarn_link_lazily(${P_NAME}_integration_test)
    endif()
    gtest_discover_tests(${P_NAME}_integration_test
      TEST_PREFIX "${P_TEST_PREFIX}"
      PROPERTIES LABELS integration TIMEOUT 600
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60)
  endif()
  if(P_QT AND P_QML_URI)
    quarn_qt_quick_test(${P_NAME} "${P_QML_URI}" "${P_TEST_DEPS};${P_TEST_LIBS}")
  endif()
  # One line of the manifest that the package-order check reads (see quarn_check_packages).
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" "\",\"" deps_json "${P_DEPS}")
  string(REPLACE ";" "\",\"" test_deps_json "${P_TEST_DEPS}")
  if(deps_json)
    set(deps_json "\"${deps_json}\"")
  endif()
  if(test_deps_json)
    set(test_deps_json "\"${test_deps_json}\"")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY QUARN_PACKAGE_MANIFEST
    "{\"name\":\"${P_NAME}\",\"dir\":\"${dir}\",\"deps\":[${deps_json}],\"test_deps\":[${test_deps_json}]}\n")
  set(QUARN_PACKAGE_TARGET ${P_NAME} PARENT_SCOPE)
endfunction()

# The Qt parts of a QT package's library: AUTOMOC and, with a URI, the static QML module. Qt
# 6.4's static modules are found under the ":/qt-project.org/imports" resource root, and the
# type registration that qmltyperegistrar writes includes the package's headers by their bare
# names, hence the package folder on the include path.
function(quarn_qt_package_library name uri)
  if(NOT TARGET ${name})
    return()
  endif()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  if(uri)
    file(GLOB_RECURSE qml_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.qml)
    list(FILTER qml_files EXCLUDE REGEX "^tests/")
    list(SORT qml_files)
    string(REPLACE "." "/" uri_path "${uri}")
    qt_add_qml_module(${name}
      URI ${uri}
      VERSION 1.0
      RESOURCE_PREFIX /qt-project.org/imports
      OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/qml/${uri_path}
      QML_FILES ${qml_files})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# The GoogleTest main of QT packages, made once.
function(quarn_qt_gtest_main_target)
  if(NOT QUARN_BUILD_TESTS OR TARGET quarn_qt_gtest_main)
    return()
  endif()
  add_library(quarn_qt_gtest_main STATIC ${PROJECT_SOURCE_DIR}/cmake/qt_gtest_main.cpp)
  target_include_directories(quarn_qt_gtest_main PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  target_link_libraries(quarn_qt_gtest_main PUBLIC Qt6::Gui GTest::gtest GTest::gmock)
endfunction()

# The Qt Quick Test binary of a QML package: tests/tst_*.qml, with the package's module linked in.
function(quarn_qt_quick_test name uri extra_libs)
  file(GLOB qml_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tst_*.qml)
  if(NOT QUARN_BUILD_TESTS OR NOT qml_tests)
    return()
  endif()
  string(REPLACE "." "_" plugin_class "${uri}")
  set(main ${CMAKE_CURRENT_BINARY_DIR}/${name}_qmltest_main.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qt_quick_test_main.cpp.in ${main} @ONLY)
  add_executable(${name}_qmltest ${main})
  target_include_directories(${name}_qmltest PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  target_link_libraries(${name}_qmltest PRIVATE ${name} ${name}plugin Qt6::QuickTest ${extra_libs})
  add_test(NAME ${name}_qmltest
           COMMAND ${name}_qmltest -input ${CMAKE_CURRENT_SOURCE_DIR}/tests
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name}_qmltest PROPERTIES LABELS unit TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software")
endfunction()

# Stops the configuration when a production package lists a test-only package in DEPS (test
# support reaches test binaries only, through TEST_DEPS). Runs once, after every package is added.
function(quarn_check_test_only_deps)
  get_property(test_only GLOBAL PROPERTY QUARN_TEST_ONLY_PACKAGES)
  get_property(production GLOBAL PROPERTY QUARN_PRODUCTION_PACKAGES)
  foreach(pkg IN LISTS production)
    get_property(deps GLOBAL PROPERTY QUARN_PACKAGE_DEPS_${pkg})
    foreach(dep IN LISTS deps)
      if(dep IN_LIST test_only)
        message(FATAL_ERROR "${pkg} depends on the test-only package ${dep}; "
                            "list it under TEST_DEPS")
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quarn_check_test_only_deps)

# Adds every folder below `root` that holds a CMakeLists.txt, in sorted order.
function(quarn_add_packages root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# The package-order check (cmake/check_deps.py): every include of a project header names a package
# the including package declares, and every declared dependency points down the floors of
# docs/architecture.md. It runs as part of every build and fails it on a fault.
function(quarn_check_packages)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(manifest GLOBAL PROPERTY QUARN_PACKAGE_MANIFEST)
  set(manifest_file ${PROJECT_BINARY_DIR}/package_manifest.jsonl)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tarvex/*.h ${PROJECT_SOURCE_DIR}/tarvex/*.cpp
       ${PROJECT_SOURCE_DIR}/core/*.h ${PROJECT_SOURCE_DIR}/core/*.cpp
       ${PROJECT_SOURCE_DIR}/nimbat/*.h ${PROJECT_SOURCE_DIR}/nimbat/*.cpp
       ${PROJECT_SOURCE_DIR}/app/*.h ${PROJECT_SOURCE_DIR}/app/*.cpp)
  set(floors ${PROJECT_SOURCE_DIR}/docs/architecture.md)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_deps.py)
  set(stamp ${PROJECT_BINARY_DIR}/package_order.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${script} --manifest ${manifest_file} --floors ${floors}
            --source-dir ${PROJECT_SOURCE_DIR} --stamp ${stamp}
    DEPENDS ${script} ${floors} ${manifest_file} ${sources}
    COMMENT "Checking the package order"
    VERBATIM)
  if(QUARN_CHECK_PACKAGE_ORDER)
    add_custom_target(package_order ALL DEPENDS ${stamp})
  else()
    add_custom_target(package_order DEPENDS ${stamp})
  endif()
  if(QUARN_BUILD_TESTS)
    add_test(NAME package_order_check
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_deps_test.py)
    set_tests_properties(package_order_check PROPERTIES LABELS unit TIMEOUT 60)
  endif()
endfunction()
