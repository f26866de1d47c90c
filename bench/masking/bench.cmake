# Masking of launch words and decoded URLs, 8 KiB to 1 MiB, against one percent-decoding pass.
find_package(benchmark REQUIRED)
add_executable(bench_masking ${CMAKE_SOURCE_DIR}/bench/masking/masking_bench.cpp)
target_compile_options(bench_masking PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(bench_masking PRIVATE zentu_core benchmark::benchmark)
set_target_properties(bench_masking PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
