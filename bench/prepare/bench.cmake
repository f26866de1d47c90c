# Upload-set preparation against the floor of hashing every clip (openssl, sha256sum).
add_executable(bench_prepare
  ${CMAKE_SOURCE_DIR}/bench/prepare/prepare_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/fixtures/clip_generator.cpp)
target_include_directories(bench_prepare PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(bench_prepare PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(bench_prepare PRIVATE zentu_core)
set_target_properties(bench_prepare PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
