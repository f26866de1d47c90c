# The program the web-view end-to-end tests drive until the real start-up sequence takes over.
if(ZENTU_BUILD_TESTS)
  add_executable(zentu_webview_harness ${CMAKE_SOURCE_DIR}/tests/e2e/harness/webview_harness.cpp)
  target_compile_options(zentu_webview_harness PRIVATE ${ZENTU_WARNINGS})
  target_link_libraries(zentu_webview_harness PRIVATE zentu_lib)
  set_target_properties(zentu_webview_harness PROPERTIES OUTPUT_NAME zentu-webview-harness
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
