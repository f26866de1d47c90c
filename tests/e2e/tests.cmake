# The stand-in installed program of the self-update hand-over test, built beside the tests.
add_executable(updater_handover_helper ${CMAKE_SOURCE_DIR}/tests/e2e/updater_handover_helper.cpp)
target_compile_options(updater_handover_helper PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(updater_handover_helper PRIVATE zentu_lib)
set_target_properties(updater_handover_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET e2e_updater_linux_handover_test)
  add_dependencies(e2e_updater_linux_handover_test updater_handover_helper)
endif()

# The start-up update flow on the real web-view host, for the failed-update window test.
add_executable(updater_flow_helper ${CMAKE_SOURCE_DIR}/tests/e2e/updater_flow_helper.cpp)
target_compile_options(updater_flow_helper PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(updater_flow_helper PRIVATE zentu_lib)
set_target_properties(updater_flow_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET e2e_updater_failed_window_test)
  add_dependencies(e2e_updater_failed_window_test updater_flow_helper)
endif()
