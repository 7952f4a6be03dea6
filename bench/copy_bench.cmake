# The regular-file copy benchmark (bench/copy_regular_file.sh): the copy engine's entry point
# (copy_item) with install's settings against a minimal floor program.
add_executable(bench_copy_floor ${CMAKE_CURRENT_LIST_DIR}/copy_floor.c)
add_executable(bench_copy_measure ${CMAKE_CURRENT_LIST_DIR}/copy_measure.c)
add_executable(bench_copy_kestrel ${CMAKE_CURRENT_LIST_DIR}/copy_kestrel.cc)
target_link_libraries(bench_copy_kestrel PRIVATE kestrel_install_core kestrel_copy)
set_target_properties(bench_copy_floor bench_copy_measure bench_copy_kestrel PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
