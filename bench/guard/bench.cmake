# The path guard down a chain of nested folders: the recursive listing guards every folder.
find_package(benchmark REQUIRED)
add_executable(bench_guard ${CMAKE_SOURCE_DIR}/bench/guard/guard_bench.cpp)
target_compile_options(bench_guard PRIVATE ${ZENTU_WARNINGS})
target_link_libraries(bench_guard PRIVATE zentu_core benchmark::benchmark)
set_target_properties(bench_guard PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
