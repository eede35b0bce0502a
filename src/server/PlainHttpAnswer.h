#pragma once
// What a plain HTTP request gets (one that does not ask for the WebSocket
// upgrade): a page asking with a plain GET of "/" whether the service is
// there gets its name and version, readable by that page (CORS), and
// nothing else; any other request gets 400.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>

namespace zelvio {

using THttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using THttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// Origin: the request's Origin header, trimmed.
std::shared_ptr<THttpAnswer> PlainHttpAnswer(const THttpRequest& Request,
                                             const std::string& Origin);

}  // namespace zelvio
