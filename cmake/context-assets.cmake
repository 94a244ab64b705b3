# The embedded start page and, on Windows, the executable's resources.
set(BELVANTO_START_PAGE ${CMAKE_SOURCE_DIR}/assets/start-page/index.html)
set(BELVANTO_CONTEXT_GEN ${CMAKE_BINARY_DIR}/generated/context)
file(MAKE_DIRECTORY ${BELVANTO_CONTEXT_GEN})

if(WIN32)
  # No Brotli decoder exists for the MinGW builds without vendored code, and the browser does not
  # expand a response it is handed through the DevTools protocol: the page is stored as is.
  set(BELVANTO_ASSETS_BROTLI 0)
  set(BELVANTO_START_PAGE_STORED ${BELVANTO_START_PAGE})
  set(BELVANTO_STORE_COMMANDS)
else()
  set(BELVANTO_ASSETS_BROTLI 1)
  find_program(BELVANTO_BROTLI_TOOL brotli REQUIRED)
  find_path(BELVANTO_BROTLI_INCLUDE brotli/decode.h REQUIRED)
  find_library(BELVANTO_BROTLIDEC brotlidec REQUIRED)
  set(BELVANTO_START_PAGE_STORED ${BELVANTO_CONTEXT_GEN}/index.html.br)
  set(BELVANTO_STORE_COMMANDS
      COMMAND ${BELVANTO_BROTLI_TOOL} --best --force --output=${BELVANTO_START_PAGE_STORED} ${BELVANTO_START_PAGE})
  target_include_directories(belvanto_subsystems SYSTEM PRIVATE ${BELVANTO_BROTLI_INCLUDE})
  target_link_libraries(belvanto_subsystems PUBLIC ${BELVANTO_BROTLIDEC})
endif()

add_custom_command(
  OUTPUT ${BELVANTO_CONTEXT_GEN}/start_page_data.cpp
  ${BELVANTO_STORE_COMMANDS}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${BELVANTO_START_PAGE_STORED} -DEXPANDED=${BELVANTO_START_PAGE}
          -DBROTLI=${BELVANTO_ASSETS_BROTLI} -DOUTPUT=${BELVANTO_CONTEXT_GEN}/start_page_data.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/embed-bytes.cmake
  DEPENDS ${BELVANTO_START_PAGE} ${CMAKE_SOURCE_DIR}/cmake/embed-bytes.cmake
  COMMENT "Embedding the start page"
  VERBATIM)
# The page's bytes compile in a target of their own that depends on nothing: a custom command
# in belvanto_subsystems would hold back every compile of that library until the layers below
# it are linked.
add_library(belvanto_start_page OBJECT ${BELVANTO_CONTEXT_GEN}/start_page_data.cpp)
target_include_directories(belvanto_start_page PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_sources(belvanto_subsystems PRIVATE $<TARGET_OBJECTS:belvanto_start_page>)
target_compile_definitions(belvanto_subsystems PRIVATE BELVANTO_ASSETS_BROTLI=${BELVANTO_ASSETS_BROTLI})

# The page as written, beside the tests, so that they compare what is served with it.
configure_file(${BELVANTO_START_PAGE} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/start-page-source/index.html COPYONLY)

if(WIN32)
  enable_language(RC)
  set(BELVANTO_RC_ICON ${CMAKE_SOURCE_DIR}/assets/icon/belvanto.ico)
  set(BELVANTO_RC_MANIFEST ${CMAKE_SOURCE_DIR}/assets/windows/belvanto.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/assets/windows/belvanto.rc.in ${BELVANTO_CONTEXT_GEN}/belvanto.rc @ONLY)
  target_sources(belvanto-desktop PRIVATE ${BELVANTO_CONTEXT_GEN}/belvanto.rc)
  set_source_files_properties(${BELVANTO_CONTEXT_GEN}/belvanto.rc PROPERTIES
    OBJECT_DEPENDS "${BELVANTO_RC_ICON};${BELVANTO_RC_MANIFEST}")
endif()
