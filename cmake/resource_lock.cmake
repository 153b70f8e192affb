# Serialises the discovered tests of a GoogleTest binary on a named lock, for tests that bind
# fixed ports:
#
#   quarn_tests_resource_lock(core_v2_qcore_profile_integration_test quarn_core_fixed_ports)
#
# gtest_discover_tests lists the tests only when ctest runs, so the lock is set by a file that
# ctest includes after the discovered list (the `<target>_TESTS` variable).

function(quarn_tests_resource_lock target lock)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_resource_lock.cmake)
  file(WRITE ${file}
       "if(DEFINED ${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK ${lock})\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
