// The HTTP transport for a core on this machine: plain http over
// cpp-httplib, which the program links anyway, so that a command or an MCP
// session that talks to a running core never loads libcurl and the TLS,
// Kerberos and LDAP libraries it pulls in (tens of milliseconds per
// process start). https addresses keep the libcurl transport.
#pragma once

#include <memory>

#include "core/brain/http.h"

namespace kavo::cli {

// One connection per exchange, no time limit of its own: the caller's
// context bounds the exchange and ending it aborts the transfer at once.
// Only "http://" URLs are accepted.
std::shared_ptr<brain::HTTPTransport> NewPlainHTTPTransport();

}  // namespace kavo::cli
