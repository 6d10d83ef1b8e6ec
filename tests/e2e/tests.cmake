# The document's tests on node: its pure logic (tests/ui/*.test.mjs, node's own test runner) and
# the desk end to end in the system chromium driven by playwright-core (tests/e2e), against
# `selvo-cli serve` on the dummy audio driver, and in the desktop program under Xvfb.
# node, npm ci (playwright-core) and chromium come from scripts/install-deps.sh.
# The sanitizer build skips them: nothing in them is native code of that build but the server,
# whose routes the shell tests already run there, and a second browser run doubles the time.
if(SELVO_SANITIZE)
  return()
endif()
find_program(SELVO_NODE node)
if(NOT SELVO_NODE)
  message(WARNING "node not found: the document's tests are not registered (scripts/install-deps.sh installs it)")
  return()
endif()

# What the page's modules read from the engine, written by the engine's code into build/ui: the
# module the document server serves at /ui/schema.js (a loader hook hands it to the modules that
# import it) and the engine's EQ curves for a table of settings and rates, which the page's own
# curve is held to.
set(ui_fixture_dir ${CMAKE_BINARY_DIR}/ui)
add_executable(ui_fixtures ${PROJECT_SOURCE_DIR}/tests/ui/fixtures.cpp)
target_link_libraries(ui_fixtures PRIVATE selvo_shell)
add_custom_command(
  OUTPUT ${ui_fixture_dir}/schema.js ${ui_fixture_dir}/eq-cases.json
  COMMAND ui_fixtures ${ui_fixture_dir}
  DEPENDS ui_fixtures
  COMMENT "Writing the page's fixtures from the engine's tables"
  VERBATIM)
add_custom_target(ui_fixture_files ALL DEPENDS ${ui_fixture_dir}/schema.js ${ui_fixture_dir}/eq-cases.json)

file(GLOB ui_node_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/ui/*.test.mjs)
if(ui_node_tests)
  add_test(NAME ui.node COMMAND ${SELVO_NODE} --test ${ui_node_tests} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(ui.node PROPERTIES TIMEOUT 120 ENVIRONMENT
    "SELVO_UI_FIXTURES=${ui_fixture_dir};NODE_OPTIONS=--import=${PROJECT_SOURCE_DIR}/tests/ui/hook.mjs")
endif()

# One test per file of tests/e2e: desktop*.test.mjs need the desktop program, the others
# `selvo-cli serve`. They start chromium or Xvfb themselves, so they run alone.
set(e2e_env "SELVO_E2E_OUT=${CMAKE_BINARY_DIR}/e2e" "SELVO_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots")
file(GLOB e2e_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
foreach(t ${e2e_tests})
  get_filename_component(name ${t} NAME_WE)
  if(name MATCHES "^desktop")
    if(NOT (SELVO_APP AND TARGET selvo))
      continue()
    endif()
    set(program "SELVO_APP=$<TARGET_FILE:selvo>")
  elseif(TARGET selvo-cli)
    set(program "SELVO_CLI=$<TARGET_FILE:selvo-cli>")
  else()
    continue()
  endif()
  add_test(NAME e2e.${name} COMMAND ${SELVO_NODE} --test ${t} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT "${e2e_env};${program}")
endforeach()
