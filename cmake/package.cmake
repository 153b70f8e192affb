# The package helper: one static library and one GoogleTest binary per package folder.
#
#   quarn_package(
#     NAME   tarvex_common_errors          # target name; defaults to the folder path joined by "_"
#     DEPS   tarvex_common_x ...           # other packages (public dependencies)
#     LIBS   OpenSSL::SSL ...              # outside libraries (public)
#     TEST_LIBS ...                        # extra libraries for the test binary only
#     TEST_DEPS tarvex_testing ...         # packages the test binaries link (test support)
#     TEST_ONLY                            # a test-support package (see below)
#   )
#
# Sources are the folder's *.cpp files and those of its internal/ folder; files ending in
# _test.cpp go to the test binary `<name>_test`, registered with ctest and labelled "unit";
# files ending in _integration_test.cpp (tests that start real peers) go to a second binary
# `<name>_integration_test`, labelled "integration".
# A package that has no .cpp file of its own becomes an INTERFACE library.
#
# A TEST_ONLY package (tarvex/testing, the general toolkit, and the test-support libraries of
# single packages) holds code that only tests use. It is built only with QUARN_BUILD_TESTS, other
# packages reach it through TEST_DEPS only (a DEPS entry on it stops the configuration), and it
# gets a test binary only when it has tests of its own.

function(quarn_package)
  cmake_parse_arguments(P "TEST_ONLY" "NAME" "DEPS;LIBS;TEST_LIBS;TEST_DEPS" ${ARGN})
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

  if(lib_sources)
    add_library(${P_NAME} STATIC ${lib_sources})
    target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} ${P_LIBS} Threads::Threads)
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} ${P_LIBS} Threads::Threads)
  endif()

  if(QUARN_BUILD_TESTS AND test_sources)
    add_executable(${P_NAME}_test ${test_sources})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} ${P_TEST_LIBS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${P_NAME}_test
      PROPERTIES LABELS unit TIMEOUT 300
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60)
  endif()
  if(QUARN_BUILD_TESTS AND integration_sources)
    add_executable(${P_NAME}_integration_test ${integration_sources})
    target_link_libraries(${P_NAME}_integration_test PRIVATE ${P_NAME} ${P_TEST_DEPS} ${P_TEST_LIBS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${P_NAME}_integration_test
      PROPERTIES LABELS integration TIMEOUT 600
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60)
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
       ${PROJECT_SOURCE_DIR}/nimbat/*.h ${PROJECT_SOURCE_DIR}/nimbat/*.cpp)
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
