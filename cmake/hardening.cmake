# The hardening a distribution builds with, on by default (KESTREL_HARDENING):
#   - position-independent executables, so that the programs load at a random
#     address; test, linked statically for its start-up, is a static PIE,
#     which relocates itself before main (see README, "Linking choices");
#   - -fstack-protector-strong;
#   - -D_FORTIFY_SOURCE=2, the checked forms of the string and I/O functions,
#     which need optimisation: not in a build without it (Debug, -O0) nor
#     under the sanitizers, which check the same accesses themselves;
#   - RELRO (-z relro): the relocated data is made read-only after loading.
#     Not -z now (KESTREL_BIND_NOW, off): binding all of install's 150
#     imported functions before main, where a run calls only some of them,
#     was measured at 16 to 20 us per start, 3% of installing one file per
#     call, which puts that case above its target of 1.05 times the
#     placement floor (lazily bound: 1.02 to 1.03). A packager who prefers
#     full RELRO passes -Wl,-z,now in LDFLAGS (dpkg's hardening=+bindnow).
#
# Like the project's other preferences, these go in front of the packager's
# flags (CMakeLists.txt), which win; a _FORTIFY_SOURCE of the packager's
# replaces ours rather than redefining it.
if(NOT KESTREL_HARDENING)
  return()
endif()

# -pie in the common link flags rather than CMake's POSITION_INDEPENDENT_CODE,
# which puts -pie after a target's own options, where it would turn test's
# -static-pie into a dynamic link.
set(kestrel_hardening_compile -fPIE -fstack-protector-strong)
string(TOUPPER "${CMAKE_BUILD_TYPE}" kestrel_build_type)
set(kestrel_effective_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${kestrel_build_type}}")
# The last -O given is the one the compiler uses.
string(REGEX MATCHALL "(^| )-O[^ ]*" kestrel_optimisations "${kestrel_effective_flags}")
set(kestrel_optimisation)
if(kestrel_optimisations)
  list(POP_BACK kestrel_optimisations kestrel_optimisation)
  string(STRIP "${kestrel_optimisation}" kestrel_optimisation)
endif()
if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE"
   AND kestrel_optimisation AND NOT kestrel_optimisation STREQUAL "-O0"
   AND NOT (KESTREL_SANITIZE OR KESTREL_FUZZ OR KESTREL_TSAN))
  list(APPEND kestrel_hardening_compile -D_FORTIFY_SOURCE=2)
endif()
kestrel_prepend_compile_flags(${kestrel_hardening_compile})

set(kestrel_hardening_link -pie -Wl,-z,relro)
if(KESTREL_BIND_NOW)
  list(APPEND kestrel_hardening_link -Wl,-z,now)
endif()
kestrel_prepend_link_flags(${kestrel_hardening_link})
