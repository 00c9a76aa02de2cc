#pragma once
// The listener's side of the routes (routes.cpp): civetweb's begin_request callback.

struct mg_connection;

namespace sdk::health {

/// Answers the request when a route takes its path (returns the status sent), else 0.
int serveRoute(mg_connection* conn);

}  // namespace sdk::health
