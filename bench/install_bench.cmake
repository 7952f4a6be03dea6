# The install benchmarks (bench/install_file.sh): floor programs, their
# driver, the maker of the source trees, and the installer with libacl and
# libattr linked statically for comparison.
#
# The floor is linked as the installer is (KESTREL_STATIC_ACL: only the
# system library loaded at start-up); the same floor with libacl and libattr
# loaded at start-up shows what loading them would cost.
kestrel_static_acl_archives(kestrel_static_acl_archives)
add_executable(bench_install_floor ${CMAKE_CURRENT_LIST_DIR}/install_floor.c)
if(NOT (KESTREL_STATIC_ACL AND kestrel_static_acl_archives))
  target_link_options(bench_install_floor PRIVATE -Wl,--no-as-needed)
  target_link_libraries(bench_install_floor PRIVATE acl attr)
endif()
add_executable(bench_install_floor_shared_acl ${CMAKE_CURRENT_LIST_DIR}/install_floor.c)
# Loaded at start-up, although the floor calls neither.
target_link_options(bench_install_floor_shared_acl PRIVATE -Wl,--no-as-needed)
target_link_libraries(bench_install_floor_shared_acl PRIVATE acl attr)
add_executable(bench_install_measure ${CMAKE_CURRENT_LIST_DIR}/install_measure.c)
add_executable(bench_make_files ${CMAKE_CURRENT_LIST_DIR}/make_files.c)
set_target_properties(bench_install_floor bench_install_floor_shared_acl bench_install_measure
  bench_make_files PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

if(kestrel_static_acl_archives)
  add_executable(bench_install_static_acl ${CMAKE_SOURCE_DIR}/src/install/main.cc)
  # Compiled as the program is, without exception support (src/CMakeLists.txt).
  target_compile_options(bench_install_static_acl PRIVATE -fno-exceptions)
  # The archives go after everything that calls into them, so they resolve
  # those calls before the shared libraries named later could.
  target_link_libraries(bench_install_static_acl PRIVATE kestrel_install_core kestrel_copy
    kestrel_support ${kestrel_static_acl_archives})
  kestrel_link_program_runtime(bench_install_static_acl)
  set_target_properties(bench_install_static_acl PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endif()

# The record benchmark (bench/install_record.sh): the speed of each SHA-256
# compression function.
add_executable(bench_sha256_speed ${CMAKE_CURRENT_LIST_DIR}/sha256_speed.cc)
target_link_libraries(bench_sha256_speed PRIVATE kestrel_support)
set_target_properties(bench_sha256_speed PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
