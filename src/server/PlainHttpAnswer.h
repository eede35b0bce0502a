#pragma once
// What a plain HTTP request gets (one that does not ask for the WebSocket
// upgrade): a page asking with a plain GET of "/" whether the service is
// there gets what its site may know (name and version, the name only, or
// no answer), readable by that page (CORS), and nothing else; any other
// request gets 400.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>

#include "server/SiteLists.h"

namespace zelvio {

using THttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using THttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// Origin: the request's Origin header, trimmed; Permission: the stored
// decision for its site, which decides what the probe tells
// (ProbeAnswerBody). Null: no answer at all.
std::shared_ptr<THttpAnswer> PlainHttpAnswer(const THttpRequest& Request, const std::string& Origin,
                                             TSitePermission Permission);

}  // namespace zelvio
