# Stand-ins for the installed program in the self-update tests, built beside the tests:
# updater_handover_helper (the real Linux hand-over) and updater_flow_helper (the start-up update
# flow on the real web-view host).
foreach(pair IN ITEMS "updater_handover_helper;e2e_updater_linux_handover_test" "updater_flow_helper;e2e_updater_failed_window_test")
  list(GET pair 0 helper)
  list(GET pair 1 test_target)
  add_executable(${helper} ${CMAKE_SOURCE_DIR}/tests/e2e/${helper}.cpp)
  target_compile_options(${helper} PRIVATE ${ZENTU_WARNINGS})
  target_link_libraries(${helper} PRIVATE zentu_app PkgConfig::GTK3)
  set_target_properties(${helper} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(TARGET ${test_target})
    add_dependencies(${test_target} ${helper})
  endif()
endforeach()
