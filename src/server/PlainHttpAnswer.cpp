/*
 * Sorts a request into probe or other, lets ProbeAnswerBody decide whether a probe may be
 * answered, and builds one complete response for the caller to write.
 */
#include "server/PlainHttpAnswer.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/KorUtils.h"
#include "server/ProbeAnswer.h"

namespace zelvio {

namespace http = boost::beast::http;

std::shared_ptr<THttpAnswer> PlainHttpAnswer(const THttpRequest& Request, const std::string& Origin,
                                             TSitePermission Permission) {
  // The target is compared whole: a GET of "/?x=1" is no probe and gets 400.
  const bool Probe = Request.method() == http::verb::get && Request.target() == "/";
  const std::string Body = Probe ? ProbeAnswerBody(Origin, Permission, VersionText()) : "";
  if (Probe && Body.empty()) return nullptr;
  auto Res = std::make_shared<THttpAnswer>(Probe ? http::status::ok : http::status::bad_request,
                                           Request.version());
  Res->set(http::field::server, "Zelvio");
  Res->keep_alive(false);
  if (Probe) {
    Res->set(http::field::content_type, "application/json");
    Res->set(http::field::access_control_allow_origin, Origin);
    // The answer differs by origin, so a cache must not reuse it for another one.
    Res->set(http::field::vary, "Origin");
    Res->set(http::field::cache_control, "no-store");
    Res->body() = Body;
  } else {
    Res->set(http::field::content_type, "text/plain");
    Res->body() = "WebSocket upgrade expected\n";
  }
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  Res->prepare_payload();
  return Res;
}

}  // namespace zelvio
