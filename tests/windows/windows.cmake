# The Windows program's own tests, run under Wine like the unit tests.
#   windows_webview_host_test  the web-view host over the fake library (fake_webview/), which
#                              sits beside the test program in a folder of its own, as the real
#                              DLL sits beside the program
#   windows_startup_test       the installed layout's zentu-desktop.exe started as a user would:
#                              with the real DLL (whose view cannot be made under Wine) and with
#                              the fake one; a second start; an offline update handed to a fake
#                              installer (fake_installer/)
set(zentu_host_test_dir ${CMAKE_BINARY_DIR}/tests/windows-host)

add_library(zentu_fake_webview SHARED ${CMAKE_SOURCE_DIR}/tests/windows/fake_webview/fake_webview.cpp)
target_compile_options(zentu_fake_webview PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(zentu_fake_webview PRIVATE nlohmann_json::nlohmann_json user32)
set_target_properties(zentu_fake_webview PROPERTIES PREFIX "lib" OUTPUT_NAME webview
  RUNTIME_OUTPUT_DIRECTORY ${zentu_host_test_dir})

add_executable(zentu_fake_installer ${CMAKE_SOURCE_DIR}/tests/windows/fake_installer/fake_installer.cpp)
target_compile_options(zentu_fake_installer PRIVATE ${ZENTU_WARNINGS})
set_target_properties(zentu_fake_installer PROPERTIES OUTPUT_NAME fake-installer
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows-installer)

function(zentu_add_windows_test name label folder)
  set(target windows_${name})
  add_executable(${target} ${CMAKE_SOURCE_DIR}/tests/windows/${name}.cpp)
  target_compile_options(${target} PRIVATE ${ZENTU_WARNINGS})
  target_link_libraries(${target} PRIVATE zentu_test_support GTest::gtest_main user32 gdi32)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${folder})
  add_dependencies(${target} zentu_layout zentu_desktop zentu_fake_webview zentu_fake_installer)
  target_compile_definitions(${target} PRIVATE
    ZENTU_FAKE_WEBVIEW="${zentu_test_drive}${zentu_host_test_dir}/libwebview.dll"
    ZENTU_FAKE_INSTALLER="${zentu_test_drive}${CMAKE_BINARY_DIR}/tests/windows-installer/fake-installer.exe")
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 600 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  if(label STREQUAL "e2e")
    # The program takes the fixed single-instance port, which under Wine is the host's loopback.
    set_tests_properties(${target} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(TEST windows_wine_drives)
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine_drives)
  endif()
endfunction()

zentu_add_windows_test(webview_host_test unit ${zentu_host_test_dir})
zentu_add_windows_test(startup_test e2e ${CMAKE_BINARY_DIR}/tests)
