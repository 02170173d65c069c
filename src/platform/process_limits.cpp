#include "platform/process_limits.h"

#include <malloc.h>
#include <sys/resource.h>

namespace tunlark::platform {

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return DescriptorLimit();
}

size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(-1)
                                         : static_cast<size_t>(limit.rlim_cur);
}

void BoundMallocArenas(int arenas) {
  ::mallopt(M_ARENA_MAX, arenas);
  // A fixed threshold: glibc would otherwise raise it after each large free,
  // and the large buffers of an encoding (a list of thousands of clients,
  // its compression) would then stay in the shared arenas, fragmented,
  // instead of going back to the system. Replies are sent from encodings
  // kept until the database changes, so no request allocates a buffer of
  // its reply's size, and the mappings come once per change, not per reply.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace tunlark::platform
