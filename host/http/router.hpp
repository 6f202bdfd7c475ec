// The router: the handler routes with their path parameters, and the layers around them.
//
// Layers, outside in:
//   request gate   every request: the Host and Origin rule; a refusal is 403 {"error":"forbidden"}
//                  and goes no further (not logged, no CORS headers)
//   request log    handler routes only: "HTTP {method} {path} -> {status} ({ms}ms)", debug for a
//                  2xx of /api/session, info otherwise (target "vardel_host::http_server")
//   CORS           handler routes only: Access-Control-Allow-Origin "*" on every answer; every
//                  OPTIONS request is a preflight answered 200 here without calling the handler
//   body limit     per route (the default or UPLOAD_BODY_LIMIT)
// Paths no route takes go to `/200` (the shell page, status 200) or the static web root, both
// inside the gate only.
//
// Matching: the request path without its query, segment by segment and exactly ("/api/folders/"
// is not "/api/folders"); a "{name}" segment captures one whole segment. A GET route answers HEAD
// too. A known path asked with a method it lacks is 405 with Allow listing its methods.
//
// Thread safety: build first (`add`), then share; `handle` is const and may run any number of
// requests at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/static_files.hpp"

namespace vardel {

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// The Host and Origin rule as the router applies it; replaceable for tests of the other layers.
using RequestRule = std::function<bool(const HttpFields&)>;

inline constexpr std::string_view HTTP_LOG_TARGET = "vardel_host::http_server";

class Router {
 public:
  // `rule` defaults to `check_host_and_origin`.
  explicit Router(WebRoot web_root, RequestRule rule = {});

  // Registers `handler` for `verb` on `pattern` (segments of literal text or "{name}"). The body
  // limit applies to the bodies this handler reads.
  void add(HttpVerb verb, std::string_view pattern, RouteHandler handler,
           std::size_t body_limit = DEFAULT_BODY_LIMIT);

  // Answers one request. Never fails; a handler's exception becomes a 500 with an empty body
  // (and an error line), since nothing of it may escape into the connection.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest& request) const;

  const WebRoot& web_root() const { return web_root_; }

 private:
  struct Method {
    HttpVerb verb;
    RouteHandler handler;
    std::size_t body_limit;
  };
  struct Route {
    std::vector<std::string> segments;  // "{name}" for a parameter
    std::vector<Method> methods;
  };

  const Route* match(std::string_view path, PathParams& params) const;
  boost::asio::awaitable<HttpResponse> handle_route(const Route& route, HttpRequest& request) const;

  WebRoot web_root_;
  RequestRule rule_;
  std::vector<Route> routes_;
};

// The value of the Allow header for a route's methods ("GET,HEAD,POST").
std::string allow_header(const std::vector<HttpVerb>& verbs);

}  // namespace vardel
