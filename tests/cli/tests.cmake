# End-to-end tests of selvo-cli: every tests/cli/*.cpp goes into cli_tests, which runs the built
# program (its path in SELVO_CLI) on files made at test time by the ffmpeg program. libebur128,
# when present, is the reference the measurements are compared with.
if(TARGET selvo-cli)
  file(GLOB cli_test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  if(cli_test_srcs)
    add_executable(cli_tests ${cli_test_srcs})
    target_include_directories(cli_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
    target_link_libraries(cli_tests PRIVATE selvo_core GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(cli_tests PRIVATE SELVO_CLI="$<TARGET_FILE:selvo-cli>")
    add_dependencies(cli_tests selvo-cli)
    pkg_check_modules(CLI_EBUR128 IMPORTED_TARGET libebur128)
    if(CLI_EBUR128_FOUND)
      target_link_libraries(cli_tests PRIVATE PkgConfig::CLI_EBUR128)
      target_compile_definitions(cli_tests PRIVATE SELVO_HAVE_EBUR128=1)
    endif()
    gtest_discover_tests(cli_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
  endif()
endif()
