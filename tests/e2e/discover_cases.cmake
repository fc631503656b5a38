# Registers every case of one e2e GoogleTest executable as a ctest test that
# runs through a launcher (tunnel_env.sh). Read by ctest, not by cmake: the
# file that quorvel_add_e2e_cases (CMakeLists.txt) generates includes this
# one whenever ctest loads the tests, ctest -N included, with
#
#   E2E_EXECUTABLE   the test executable
#   E2E_LAUNCHER     what each case runs through: <launcher> <executable> --gtest_filter=...
#   E2E_PREFIX       the start of each test's name ("e2e.")
#   E2E_PROPERTIES   the tests' properties, as set_tests_properties takes them
#   E2E_TESTS_FILE   where the registrations are kept until the executable changes
#
# The cases are listed by running the executable itself with
# --gtest_list_tests, without the launcher: listing needs no root, no tun
# device and no network namespaces. (gtest_discover_tests of CMake 3.25 runs
# the listing through the same CROSSCOMPILING_EMULATOR as the cases, and its
# TEST_LAUNCHER came with 3.29.)

function(quorvel_e2e_argument out value)
  set(${out} "[==[${value}]==]" PARENT_SCOPE)
endfunction()

function(quorvel_e2e_write_tests)
  execute_process(
    COMMAND "${E2E_EXECUTABLE}" --gtest_list_tests
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot list the cases of ${E2E_EXECUTABLE} (${result}):\n${listing}${listing_errors}")
  endif()

  set(properties)
  foreach(property IN LISTS E2E_PROPERTIES)
    quorvel_e2e_argument(quoted "${property}")
    string(APPEND properties " ${quoted}")
  endforeach()
  set(launcher)
  foreach(word IN LISTS E2E_LAUNCHER)
    quorvel_e2e_argument(quoted "${word}")
    string(APPEND launcher " ${quoted}")
  endforeach()
  quorvel_e2e_argument(executable "${E2E_EXECUTABLE}")

  # "Suite." lines, each followed by its "  Case" lines; parameterised ones
  # carry a "  # GetParam() = ..." or "  # TypeParam = ..." comment.
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suite "")
  set(count 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  +([^ ]+)$" AND NOT suite STREQUAL "")
      set(filter "${suite}.${CMAKE_MATCH_1}")
      quorvel_e2e_argument(name "${E2E_PREFIX}${filter}")
      quorvel_e2e_argument(filter_argument "--gtest_filter=${filter}")
      string(APPEND script
        "add_test(${name}${launcher} ${executable} ${filter_argument} --gtest_also_run_disabled_tests)\n"
        "set_tests_properties(${name} PROPERTIES${properties})\n")
      if(filter MATCHES "(^|\\.|/)DISABLED_")
        string(APPEND script "set_tests_properties(${name} PROPERTIES DISABLED TRUE)\n")
      endif()
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "${E2E_EXECUTABLE} lists no cases:\n${listing}")
  endif()
  file(WRITE "${E2E_TESTS_FILE}" "${script}")
endfunction()

quorvel_e2e_write_tests()
