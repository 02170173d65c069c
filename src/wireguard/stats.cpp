#include "wireguard/stats.h"

#include <thread>

namespace tunlark::wireguard {

void UpdateStats(platform::Host&, database::Database&) {}
void UpdateStatsLoop(platform::Host&, database::Database&, std::mutex&) {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tunlark::wireguard
