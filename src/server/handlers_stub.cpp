// Placeholders for handlers not built yet; each owner deletes its lines when
// the real handler lands in handlers_*.cpp.
#include "server/handlers.h"
#include "server/http_util.h"

namespace tunlark::server {

#define NOT_BUILT(name) \
  void name(App&, const Request&, Response& res) { res.status = 501; res.set_content("not built yet\n", "text/plain"); }

NOT_BUILT(HandleIndex)
NOT_BUILT(HandleLogin)
NOT_BUILT(HandleLogout)
NOT_BUILT(HandleServers)
NOT_BUILT(HandleCreateServer)
NOT_BUILT(HandleUpdateServer)
NOT_BUILT(HandleDeleteServer)
NOT_BUILT(HandleToggleServer)
NOT_BUILT(HandleClients)
NOT_BUILT(HandleCreateClient)
NOT_BUILT(HandleDeleteClient)
NOT_BUILT(HandleToggleClient)
NOT_BUILT(HandleUpdateClient)
NOT_BUILT(HandleAddPortForward)
NOT_BUILT(HandleRemovePortForward)
NOT_BUILT(HandleUpdatePortForward)
NOT_BUILT(HandleDownloadConfig)
NOT_BUILT(HandleQRCode)
NOT_BUILT(HandleStats)

}  // namespace tunlark::server
