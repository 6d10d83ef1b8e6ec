# Embeds the document and the icons of resources/ into selvo_shell (included by src/CMakeLists.txt).
set(SELVO_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/resources)
set(SELVO_RESOURCES
  index.html=${SELVO_RESOURCE_DIR}/index.html
  icon-16.png=${SELVO_RESOURCE_DIR}/icons/selvo-16.png
  icon-32.png=${SELVO_RESOURCE_DIR}/icons/selvo-32.png
  icon-48.png=${SELVO_RESOURCE_DIR}/icons/selvo-48.png
  icon-256.png=${SELVO_RESOURCE_DIR}/icons/selvo-256.png)
set(deps "")
foreach(item ${SELVO_RESOURCES})
  string(REPLACE "=" ";" parts "${item}")
  list(GET parts 1 file)
  list(APPEND deps ${file})
endforeach()
set(out ${CMAKE_CURRENT_BINARY_DIR}/selvo_resources.cpp)
string(REPLACE ";" "\\;" inputs_arg "${SELVO_RESOURCES}")
add_custom_command(
  OUTPUT ${out}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DINPUTS=${inputs_arg}" -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${deps} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding resources/"
  VERBATIM)
target_sources(selvo_shell PRIVATE ${out})
