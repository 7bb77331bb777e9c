/*
 * Builds the text of the HTTP log. requestHead writes the request exactly as it is sent,
 * dumpResponse renders a response head in a fixed order, and logSuccess and logFailure print a
 * request with its outcome on the console. Network text is escaped before it is printed, except
 * the failure cause, which arrives already escaped.
 */
#include "http_log.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "build_config.h"
#include "console.h"
#include "text.h"

namespace velmora {

namespace {

constexpr std::string_view kUserAgent = "Velmora-Installer/" VELMORA_VERSION;

// "content-type" -> "Content-Type"; a key with characters outside a token stays as it is.
std::string canonicalKey(std::string_view key) {
  // These are the token characters of HTTP field names besides letters and digits; any other byte
  // leaves the key untouched.
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kTokenExtra.find(c) != std::string_view::npos;
    if (!ok) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // A letter at the start or after '-' goes upper case and every other letter lower case, so
    // "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

// A head as the log shows it: the text of each line escaped, its CRLF kept.
std::string shownHead(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  for (;;) {
    const size_t crlf = head.find("\r\n");
    // The last piece has no CRLF after it and is appended escaped, as it is.
    if (crlf == std::string_view::npos) return out + escapeUntrusted(head);
    out += escapeUntrusted(head.substr(0, crlf));
    out += "\r\n";
    head.remove_prefix(crlf + 2);
  }
}

}  // namespace

bool httpLogRequested() {
  const char* v = std::getenv("ORB_HTTP_LOG");
  return v != nullptr && std::string_view(v) == "1";
}

std::string requestHead(const Request& req) {
  std::string out;
  // This is only a first guess at the size; a longer head just grows the string.
  out.reserve(128 + req.target.size() + req.hostField.size());
  out.append("GET ").append(req.target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(req.hostField).append("\r\n");
  out.append("User-Agent: ").append(kUserAgent).append("\r\n");
  if (req.acceptGzip) out.append("Accept-Encoding: gzip\r\n");
  if (!req.range.empty()) out.append("Range: ").append(req.range).append("\r\n");
  out.append("\r\n");
  return out;
}

std::string dumpResponse(const Response& resp) {
  std::string out = format("%s %s\r\n", resp.proto, resp.status);
  // The framing line comes from the parsed flags rather than from the received fields, so it
  // appears once and first.
  if (resp.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (resp.contentLength >= 0) {
    out += format("Content-Length: %d\r\n", resp.contentLength);
  }
  std::vector<std::pair<std::string, std::string>> rest;
  for (const auto& [k, v] : resp.header) {
    std::string key = canonicalKey(k);
    // These framing fields are skipped because the lines above already state the framing.
    if (key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer") continue;
    rest.emplace_back(std::move(key), v);
  }
  // stable_sort keeps fields that share a name, such as several Set-Cookie fields, in the order
  // they were received.
  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : rest) {
    out += format("%s: %s\r\n", escapeUntrusted(k), escapeUntrusted(v));
  }
  out += "\r\n";
  return out;
}

void logSuccess(const std::string& requestDump, const Response& resp, long long elapsedSeconds) {
  consoleWrite(shownHead(requestDump) + "\n" + dumpResponse(resp) + "\n" +
               format("Success in  %d  seconds\n", elapsedSeconds));
}

// The cause is not escaped again: what in it came from the network was escaped where it was made.
void logFailure(const std::string& requestDump, const Error& err) {
  consoleWrite(shownHead(requestDump) + "\n" + "Failed  " + err.message + "\n" + "\n");
}

}  // namespace velmora
