# The layer order: every include under src/ points to its own layer or a lower one, and the
# README states the order cmake/Layers.cmake gives. The check itself must refuse a tree with an
# upward include.
add_test(NAME layers.src
         COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}/src -DREADME=${PROJECT_SOURCE_DIR}/README.md
                 -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
add_test(NAME layers.refuses_upward_include
         COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_CURRENT_LIST_DIR}/upward -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
set_tests_properties(layers.refuses_upward_include PROPERTIES WILL_FAIL TRUE)
