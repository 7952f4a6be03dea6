// Hooks into the directory-relative operations for tests: forgetting what
// was found out about /proc, turning the one-call mode change off, swapping
// a name in the middle of a mode change, and seeing which way the change was
// made.
#pragma once

namespace kestrel {

// Forgets whether /proc was found usable, so that the next proc_fd_name
// probes again. For tests that take /proc away in a child.
void forget_proc_fd_probe();

// Whether chmod_at with AT_SYMLINK_NOFOLLOW tries the kernel's one-call
// fchmodat2 first (the default, until the kernel answers that it lacks it).
// Turned off, the descriptor route below is taken at once.
void use_fchmodat2(bool use);

// Called by lchmod and chmod_at with AT_SYMLINK_NOFOLLOW once they have
// decided that name (relative to dir) is no symbolic link and before they
// change its mode; a test swaps the name here. Null: nothing is called.
extern void (*nofollow_chmod_after_check)(int dir, const char *name);

// How the last such call reached the file: in one call of the kernel's
// fchmodat2 (chmod_at only), through the /proc name of the descriptor it had
// opened, or by the name itself (only without /proc).
enum class nofollow_chmod_route { none, one_call, through_proc, by_name };
extern nofollow_chmod_route last_nofollow_chmod_route;

}
