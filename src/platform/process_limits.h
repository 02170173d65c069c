#pragma once

#include <cstddef>

namespace tunlark::platform {

// Raises the soft limit of open descriptors to the hard limit; returns the
// soft limit in force afterwards.
size_t RaiseDescriptorLimit();

// The soft limit of open descriptors.
size_t DescriptorLimit();

// Bounds glibc's malloc arenas to `arenas`; glibc would otherwise give up to
// eight per core to a process with many threads, and keeps the threshold
// for mapping large blocks on their own fixed. Call before threads start.
void BoundMallocArenas(int arenas);

}  // namespace tunlark::platform
