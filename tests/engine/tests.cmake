# selvo-cli play on SDL's dummy and disk drivers.
if(TARGET selvo-cli)
  add_test(NAME engine.play_cli
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/live_play_cli_test.sh $<TARGET_FILE:selvo-cli>
                   ${CMAKE_BINARY_DIR}/play-cli-test)
  set_tests_properties(engine.play_cli PROPERTIES TIMEOUT 180)
endif()
