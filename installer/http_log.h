// The request log that ORB_HTTP_LOG=1 turns on: the request head as sent, then either the
// response head and "Success in  N  seconds", or "Failed  <cause>" and an empty line.
#pragma once

#include <string>

#include "http_client.h"
#include "transport.h"

namespace velmora {

// True when ORB_HTTP_LOG has exactly the value "1".
bool httpLogRequested();

// The request head exactly as the transport sends it: request line and header fields.
std::string requestHead(const Request& req);
// A response's status line and header fields, Content-Length or Transfer-Encoding first, the
// rest in canonical form sorted by name, names and values escaped for the console.
std::string dumpResponse(const Response& resp);

// Both print the request dump with the text of each line escaped.
void logSuccess(const std::string& requestDump, const Response& resp, long long elapsedSeconds);
void logFailure(const std::string& requestDump, const Error& err);

}  // namespace velmora
