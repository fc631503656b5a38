// The checks of a request head that the HTTP parser leaves to its user.
#ifndef OSTREL_SERVER_REQUEST_CHECKS_H_
#define OSTREL_SERVER_REQUEST_CHECKS_H_

#include <optional>
#include <string>

// GCC 12 with AddressSanitizer takes the empty boost::optional that the
// parser returns for a message without a length for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/message.hpp>
#pragma GCC diagnostic pop

#include "server/request_target.h"

namespace ostrel::server {

// The whole reply (RawReply) to a request that cannot be served, or an
// empty text when it can: 400 for a target that did not parse (`target`
// empty), more than one Host field, a malformed Host value, or no Host on
// HTTP/1.1 but for CONNECT; 501 on HTTP/1.1 for any Transfer-Encoding but a
// single "chunked", whose body's end could not be found.
std::string Refusal(const boost::beast::http::request_header<>& request,
                    const std::optional<RequestTarget>& target);

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_REQUEST_CHECKS_H_
