# The start page in a real headless browser, one test per scenario of harness.js.
find_program(BELVANTO_TEST_BROWSER NAMES chromium PATHS /usr/lib/chromium NO_DEFAULT_PATH)
if(NOT BELVANTO_TEST_BROWSER)
  find_program(BELVANTO_TEST_BROWSER NAMES chromium REQUIRED)
endif()
set(BELVANTO_START_PAGE_SCENARIOS
    colour-parser no-bridge direct-start state-rejected markup-as-text selection-without-editing
    resume-needs-exact-true empty-list choose-tenant running-poll start-holds-list long-name poll-rejected edit-form)
foreach(scenario IN LISTS BELVANTO_START_PAGE_SCENARIOS)
  add_test(NAME start_page.${scenario}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-case.sh ${CMAKE_SOURCE_DIR}/assets/start-page/index.html
                   ${CMAKE_CURRENT_LIST_DIR}/harness.js ${scenario} ${CMAKE_CURRENT_BINARY_DIR}/start-page)
  set_tests_properties(start_page.${scenario} PROPERTIES
                       TIMEOUT 120
                       RESOURCE_GROUPS "browser:1"
                       ENVIRONMENT "BELVANTO_TEST_CHROMIUM=${BELVANTO_TEST_BROWSER}")
endforeach()
