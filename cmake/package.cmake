# The package helper: one static library and one GoogleTest binary per package folder.
#
#   quarn_package(
#     NAME   tarvex_common_errors          # target name; defaults to the folder path joined by "_"
#     DEPS   tarvex_common_x ...           # other packages (public dependencies)
#     LIBS   OpenSSL::SSL ...              # outside libraries (public)
#     TEST_LIBS ...                        # extra libraries for the test binary only
#   )
#
# Sources are the folder's *.cpp files and those of its internal/ folder; files ending in
# _test.cpp go to the test binary `<name>_test`, registered with ctest and labelled "unit";
# files ending in _integration_test.cpp (tests that start real peers) go to a second binary
# `<name>_integration_test`, labelled "integration".
# A package that has no .cpp file of its own becomes an INTERFACE library.

function(quarn_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;LIBS;TEST_LIBS;TEST_DEPS" ${ARGN})
  if(NOT P_NAME)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" P_NAME ${rel})
  endif()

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
  set(QUARN_PACKAGE_TARGET ${P_NAME} PARENT_SCOPE)
endfunction()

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
