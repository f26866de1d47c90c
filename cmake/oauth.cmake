# Browser sign-in: the second-process helper of its end-to-end tests (Linux only, as they are).
if(ZENTU_BUILD_TESTS AND NOT WIN32)
  add_executable(oauth_peer ${CMAKE_SOURCE_DIR}/tests/e2e/oauth/peer.cpp)
  target_include_directories(oauth_peer PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(oauth_peer PRIVATE ${ZENTU_WARNINGS})
  target_link_libraries(oauth_peer PRIVATE zentu_core)
  set_target_properties(oauth_peer PROPERTIES OUTPUT_NAME oauth-peer RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  # The end-to-end programs exist only once the test folders have been read: tie them to the
  # helper at the end of the configuration.
  function(zentu_oauth_e2e_dependencies)
    foreach(t e2e_oauth_relay_test e2e_oauth_google_test)
      if(TARGET ${t})
        add_dependencies(${t} oauth_peer)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL zentu_oauth_e2e_dependencies)
endif()
