#pragma once
// The listener and the serving loop.

#include <string>
#include <string_view>

#include "http/router.hpp"

namespace cfs::server {

/// Opens the TCP listener for `address` ("host:port", IPv6 in brackets, empty host for every
/// local address, empty value for ":80"), then serves `router` until serving fails. Returns only
/// on failure, with the error text ("listen tcp 127.0.0.1:20000: bind: address already in use",
/// "accept tcp ...: accept: ...").
std::string listenAndServe(std::string_view address, const http::Router& router);

}  // namespace cfs::server
