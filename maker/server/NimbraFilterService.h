// The product server's filter service for the filter-library stand-in (protocol in
// maker/libs/NimbraHdler/NimbraHdler.cpp). Serves <root>/nimbra/filter.ptn with the version in
// <root>/nimbra/version; a published folder's static answer <root>/nimbra/info and patterns
// <root>/nimbra/pattern/N come first. Faults on request, for tests and the demo: a number N in
// <root>/nimbra/fail-info or <root>/nimbra/fail-pattern makes the next N requests of that kind answer
// 503 (the service not reachable).
#pragma once

#include <string>

namespace httplib {
class Server;
}

void RegisterNimbraFilterRoutes(httplib::Server& server, const std::string& root);
