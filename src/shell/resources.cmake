# Embeds the document and the icons into selvo_shell (included by src/CMakeLists.txt). Every
# .html and .css file of resources/ and every .js module of src/ui/ is stored; a file added later
# is picked up when the build runs again (the globs are re-checked).
set(SELVO_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/resources)
file(GLOB doc_pages CONFIGURE_DEPENDS ${SELVO_RESOURCE_DIR}/*.html ${SELVO_RESOURCE_DIR}/*.css)
file(GLOB doc_modules CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/ui/*.js)
set(SELVO_RESOURCES
  icon-16.png=${SELVO_RESOURCE_DIR}/icons/selvo-16.png
  icon-32.png=${SELVO_RESOURCE_DIR}/icons/selvo-32.png
  icon-48.png=${SELVO_RESOURCE_DIR}/icons/selvo-48.png
  icon-256.png=${SELVO_RESOURCE_DIR}/icons/selvo-256.png)
foreach(file ${doc_pages})
  get_filename_component(name ${file} NAME)
  list(APPEND SELVO_RESOURCES ${name}=${file})
endforeach()
foreach(file ${doc_modules})
  get_filename_component(name ${file} NAME)
  list(APPEND SELVO_RESOURCES ui/${name}=${file})
endforeach()
set(deps "")
foreach(item ${SELVO_RESOURCES})
  string(REPLACE "=" ";" parts "${item}")
  list(GET parts 1 file)
  list(APPEND deps ${file})
endforeach()
set(out ${CMAKE_CURRENT_BINARY_DIR}/selvo_resources.cpp)
# One argument: the items joined by "|" (a ";" list would not survive the command line whole).
string(REPLACE ";" "|" inputs_arg "${SELVO_RESOURCES}")
add_custom_command(
  OUTPUT ${out}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DINPUTS=${inputs_arg}" -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${deps} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake ${CMAKE_CURRENT_LIST_DIR}/resources.cmake
  COMMENT "Embedding the document and icons"
  VERBATIM)
target_sources(selvo_shell PRIVATE ${out})
