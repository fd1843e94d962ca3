// HttpRequestGate: a rule of the server's owner on who may make which request.
//
// Called once per request, on a socket thread of the server, as soon as the
// request's head has been read and before its body is, with the address the
// connection comes from, the request's method and its target. True: the
// request goes on as usual. False: it gets no answer at all, its connection
// is closed at once and its body is never read. The gate may run on several
// threads at once and must neither block for long nor throw (a gate that
// throws refuses).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <string_view>

namespace tarnwick::host {

using HttpRequestGate = std::function<bool(const boost::asio::ip::address& sender,
                                           boost::beast::http::verb verb, std::string_view target)>;

}  // namespace tarnwick::host
