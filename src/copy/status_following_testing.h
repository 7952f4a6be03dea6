// Test seam for status_following: the name probed to decide whether
// descriptor aliases are devices, and forgetting the decision.
#pragma once

namespace kestrel::testing {

// Probe name instead of "/dev/stdin" (null restores it); the decision is
// forgotten, so the next status_following probes again.
void set_descriptor_alias_probe(const char *name);

}
