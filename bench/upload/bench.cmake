# Four parallel uploads of 100 MB files to a local server, against `curl -T` of the same files.
add_executable(bench_upload
  ${CMAKE_SOURCE_DIR}/bench/upload/upload_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/fixtures/http_sink.cpp
  ${CMAKE_SOURCE_DIR}/tests/fixtures/child_process.cpp)
target_include_directories(bench_upload PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(bench_upload PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(bench_upload PRIVATE zentu_core)
set_target_properties(bench_upload PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
