# One CTest test per GoogleTest suite: a process per suite rather than per test, because starting
# the sanitizer build of a large test program costs most of a second, more than most tests take.
set(QV_LIST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/ListSuites.cmake")

# qv_add_suite_tests(<target> [LAUNCHER <command>...] [PROPERTIES <name> <value> ...])
# A launcher runs before the test program, for instance a virtual display for a desktop program.
function(qv_add_suite_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "LAUNCHER;PROPERTIES")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>" "-DLIST_FILE=${list_file}"
            -P "${QV_LIST_SUITES_SCRIPT}"
    BYPRODUCTS "${list_file}"
    VERBATIM)

  set(launcher "")
  foreach(item IN LISTS ARG_LAUNCHER)
    string(APPEND launcher "[==[${item}]==] ")
  endforeach()
  set(properties "")
  foreach(item IN LISTS ARG_PROPERTIES)
    string(APPEND properties " [==[${item}]==]")
  endforeach()
  file(GENERATE OUTPUT "${ctest_file}" CONTENT
"if(EXISTS [==[${list_file}]==])
  include([==[${list_file}]==])
  foreach(suite IN LISTS qv_suites)
    add_test(\"\${suite}\" ${launcher}[==[$<TARGET_FILE:${target}>]==] \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"\${suite}\" PROPERTIES${properties})
  endforeach()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${ctest_file}")
endfunction()
