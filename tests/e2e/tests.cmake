# The stand-in installed program of the self-update hand-over test, built beside the tests.
add_executable(updater_handover_helper ${CMAKE_SOURCE_DIR}/tests/e2e/updater_handover_helper.cpp)
target_compile_options(updater_handover_helper PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(updater_handover_helper PRIVATE zentu_lib)
set_target_properties(updater_handover_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET e2e_updater_linux_handover_test)
  add_dependencies(e2e_updater_linux_handover_test updater_handover_helper)
endif()
