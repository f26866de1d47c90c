# Tools of the whole-program tests, built beside the test programs.
find_package(X11 REQUIRED)
add_executable(close_window ${CMAKE_SOURCE_DIR}/tests/startup/close_window.cpp)
target_compile_options(close_window PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(close_window PRIVATE X11::X11)
set_target_properties(close_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# The tests that run the real program from a copy of the install layout close its windows with it.
foreach(test_target IN ITEMS e2e_startup_app_test e2e_webview_bridge_test e2e_webview_pages_test e2e_webview_window_test)
  if(TARGET ${test_target})
    add_dependencies(${test_target} close_window)
  endif()
endforeach()
if(TARGET e2e_startup_app_test AND TARGET updater_handover_helper)
  add_dependencies(e2e_startup_app_test updater_handover_helper)
endif()

# A copy of the program that trusts a manifest key made for this build tree alone, for the
# whole-program update tests. Its settings object stands in for the library's (the linker takes
# the first definition and never pulls the library's settings member).
set(ZENTU_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-update-key)
if(NOT EXISTS ${ZENTU_TEST_KEY_DIR}/public.b64)
  file(MAKE_DIRECTORY ${ZENTU_TEST_KEY_DIR})
  execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${ZENTU_TEST_KEY_DIR}/private.pem
    RESULT_VARIABLE key_failed)
  execute_process(COMMAND sh -c "openssl pkey -in private.pem -pubout -outform DER | tail -c 32 | base64 -w0"
    WORKING_DIRECTORY ${ZENTU_TEST_KEY_DIR} OUTPUT_VARIABLE test_public_key RESULT_VARIABLE pub_failed)
  if(key_failed OR pub_failed)
    message(FATAL_ERROR "cannot make the test update key")
  endif()
  file(WRITE ${ZENTU_TEST_KEY_DIR}/public.b64 "${test_public_key}")
endif()
file(READ ${ZENTU_TEST_KEY_DIR}/public.b64 ZENTU_TEST_PUBLIC_KEY)
add_executable(zentu_desktop_test_key ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/tests/startup/settings_test_key.cpp)
target_compile_options(zentu_desktop_test_key PRIVATE ${ZENTU_WARNINGS})
target_compile_definitions(zentu_desktop_test_key PRIVATE ZENTU_MANIFEST_PUBKEY="${ZENTU_TEST_PUBLIC_KEY}")
target_link_libraries(zentu_desktop_test_key PRIVATE zentu_app)
set_target_properties(zentu_desktop_test_key PROPERTIES OUTPUT_NAME zentu-desktop-test-key
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET e2e_startup_update_test)
  add_dependencies(e2e_startup_update_test zentu_desktop_test_key close_window updater_handover_helper)
endif()
