# One libFuzzer program per tests/fuzz/<name>_fuzz.cpp, linked with the program's library, and two
# CTest tests for each (label "fuzz"): <name>_replay runs every input of the committed corpus
# tests/fuzz/<name>_corpus once; <name>_run fuzzes for ZENTU_FUZZ_SECONDS from that corpus, keeping
# what it finds in the build folder so the committed corpus changes only by hand.
set(ZENTU_FUZZ_SECONDS 60 CACHE STRING "Seconds of each timed fuzz run")
enable_testing()
# The synthetic clip generator, for targets that start from well-formed clips.
add_library(zentu_fuzz_fixtures STATIC ${CMAKE_SOURCE_DIR}/tests/fixtures/clip_generator.cpp)
target_include_directories(zentu_fuzz_fixtures PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(zentu_fuzz_fixtures PUBLIC zentu_core)
file(GLOB ZENTU_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(src IN LISTS ZENTU_FUZZ_TARGETS)
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  set(target fuzz_${name})
  add_executable(${target} ${src})
  target_compile_options(${target} PRIVATE ${ZENTU_WARNINGS})
  target_link_libraries(${target} PRIVATE zentu_fuzz_fixtures)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}_corpus)
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus ${seeds}")
  endif()
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name}_found)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}_replay COMMAND ${target} -runs=0 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}-replay- ${seeds})
  add_test(NAME ${name}_run COMMAND ${target} -max_total_time=${ZENTU_FUZZ_SECONDS} -timeout=10
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}- ${work} ${seeds})
  # A target's replay and run never overlap: some targets serve on fixed loopback ports.
  set_tests_properties(${name}_replay ${name}_run PROPERTIES LABELS fuzz WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
    RESOURCE_LOCK fuzz_${name})
  math(EXPR run_limit "${ZENTU_FUZZ_SECONDS} + 120")
  set_tests_properties(${name}_run PROPERTIES TIMEOUT ${run_limit})
  set_tests_properties(${name}_replay PROPERTIES TIMEOUT 120)
endforeach()
