// Placeholder until the real handlers land; deleted then.
#include "server/handlers.h"

namespace tunlark::server {

#define NOT_BUILT_PAGES(name)                                                  \
  void name(App&, const Request&, Response& res) {                      \
    res.status = 501;                                                    \
    res.set_content("not built yet\n", "text/plain; charset=utf-8");    \
  }

NOT_BUILT_PAGES(HandleIndex)
NOT_BUILT_PAGES(HandleLogin)
NOT_BUILT_PAGES(HandleLogout)

}  // namespace tunlark::server
