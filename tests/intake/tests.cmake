# selvo-cli analyze (and master --assistant) on generated files of several formats and rates.
if(TARGET selvo-cli)
  add_test(NAME intake.analyze_cli
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/analyze_cli_test.sh $<TARGET_FILE:selvo-cli>
                   ${CMAKE_BINARY_DIR}/analyze-cli-test)
  set_tests_properties(intake.analyze_cli PROPERTIES TIMEOUT 300)
endif()
