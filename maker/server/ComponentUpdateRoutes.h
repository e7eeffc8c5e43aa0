// The component-update service of skv-product-server (protocol: maker/server/README.md).
#pragma once

#include <string>

namespace httplib {
class Server;
}

// Registers the manifest route under "/tdw/" for the components published in ROOT/tdw/: a
// component's "manifest" file as it is (a folder skv-publish wrote), else one made from its files. Register
// it before the server's catch-all file route; the files themselves are served by that route.
void RegisterComponentUpdateRoutes(httplib::Server& server, const std::string& root);
