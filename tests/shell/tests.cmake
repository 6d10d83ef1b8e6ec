# Tests that run the programs: the desktop program under Xvfb and the loopback server.
if(SELVO_APP AND TARGET selvo)
  find_package(X11 REQUIRED)
  add_executable(xwin ${CMAKE_CURRENT_LIST_DIR}/tools/xwin.cpp)
  target_link_libraries(xwin PRIVATE X11::X11)
  add_test(NAME shell.desktop
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/desktop_test.sh $<TARGET_FILE:selvo> $<TARGET_FILE:xwin>
                   ${CMAKE_BINARY_DIR}/desktop-test)
  set_tests_properties(shell.desktop PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
endif()

add_executable(serve_client ${CMAKE_CURRENT_LIST_DIR}/tools/serve_client.cpp)
add_test(NAME shell.serve COMMAND serve_client $<TARGET_FILE:selvo-cli>)
set_tests_properties(shell.serve PROPERTIES TIMEOUT 120)

# The loopback carrier's request path, tested on its own.
if(TARGET shell_tests)
  target_sources(shell_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/shell/serve/serve.cpp)
endif()
