// Seccomp filters for tests that make a system call fail in a child
// process, to show how the code copes where the kernel refuses or lacks it.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>

namespace kestrel::testing {

// The audit architecture a filter checks first; 0 where this machine has no
// code here, and filters are not installed.
#if defined(__x86_64__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned this_audit_arch = 0;
#endif

// Installs the filter program (which begins by checking this_audit_arch) in
// the calling process, for good. False when that cannot be done.
template <size_t n> bool install_syscall_filter(sock_filter (&program)[n]) {
  if (this_audit_arch == 0)
    return false;
  sock_fprog filter = {static_cast<unsigned short>(n), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}
