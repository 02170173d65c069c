// Placeholder until the real handlers land; deleted then.
#include "server/handlers.h"

namespace tunlark::server {

// Defines a whole handler that ignores the app and the request and answers 501 in plain text.
#define NOT_BUILT_CLIENTS(name)                                                  \
  void name(App&, const Request&, Response& res) {                      \
    res.status = 501;                                                    \
    res.set_content("not built yet\n", "text/plain; charset=utf-8");    \
  }

// The macro yields a full definition, so no semicolon follows. A second definition of a name would
// clash when linking.
NOT_BUILT_CLIENTS(HandleClients)
NOT_BUILT_CLIENTS(HandleCreateClient)
NOT_BUILT_CLIENTS(HandleDeleteClient)
NOT_BUILT_CLIENTS(HandleToggleClient)
NOT_BUILT_CLIENTS(HandleUpdateClient)
NOT_BUILT_CLIENTS(HandleAddPortForward)
NOT_BUILT_CLIENTS(HandleRemovePortForward)
NOT_BUILT_CLIENTS(HandleUpdatePortForward)

}  // namespace tunlark::server
