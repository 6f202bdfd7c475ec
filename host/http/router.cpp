/*
 * Checks each request against the gate rule, finds its route by path alone, and runs the handler
 * for its method, with logging and CORS headers around it. Paths that match no route fall through
 * to the web root. Routes are tried in the order they were added and the first match wins, so a
 * literal pattern must be added before a parameter pattern that would also take its path. The
 * route table is filled by `add` and only read while requests are served.
 */
#include "http/router.hpp"

#include <chrono>
#include <exception>

#include "common/log.hpp"
#include "http/api_error.hpp"
#include "sync/gate.hpp"

namespace vardel {
namespace {

// The pieces are views into `path`. "/api/folders/" gives "api", "folders" and "", and "/" gives
// one empty segment; a path without a leading slash gives no segments at all.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

void add_cors(HttpResponse& r, bool preflight) {
  r.headers.set(HttpField::access_control_allow_origin, "*");
  if (preflight) {
    r.headers.set(HttpField::access_control_allow_methods, "*");
    r.headers.set(HttpField::access_control_allow_headers, "*");
  } else {
    r.headers.set(HttpField::access_control_expose_headers, "*");
  }
  r.headers.set(HttpField::vary,
                "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace

std::string allow_header(const std::vector<HttpVerb>& verbs) {
  std::string out;
  for (HttpVerb v : verbs) {
    if (!out.empty()) out += ',';
    out += bhttp::to_string(v);
    if (v == HttpVerb::get) out += ",HEAD";
  }
  return out;
}

Router::Router(WebRoot web_root, RequestRule rule)
    : web_root_(std::move(web_root)), rule_(std::move(rule)) {
  // Calling an empty std::function throws, so a missing rule is replaced here and `handle` can
  // call it unchecked.
  if (!rule_) {
    rule_ = [](const HttpFields& fields) { return check_host_and_origin(fields); };
  }
}

void Router::add(HttpVerb verb, std::string_view pattern, RouteHandler handler,
                 std::size_t body_limit) {
  std::vector<std::string> segments;
  for (auto s : split_path(pattern)) segments.emplace_back(s);
  for (auto& r : routes_) {
    // Patterns are compared as text, so the same pattern added for another verb joins the existing
    // route, while "{a}" and "{b}" in the same place make two routes, of which only the first can
    // match.
    if (r.segments == segments) {
      r.methods.push_back(Method{verb, std::move(handler), body_limit});
      return;
    }
  }
  routes_.push_back(Route{std::move(segments), {Method{verb, std::move(handler), body_limit}}});
}

const Router::Route* Router::match(std::string_view path, PathParams& params) const {
  auto segs = split_path(path);
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (is_param(r.segments[i])) {
        // A parameter needs at least one character: "/media/index//7" does not match
        // "/media/index/{kind}/{id}".
        ok = !segs[i].empty();
      } else {
        ok = r.segments[i] == segs[i];
      }
    }
    if (!ok) continue;
    // Parameters are filled in only once the whole path has matched, so a candidate that fails
    // halfway leaves nothing behind.
    params.entries.clear();
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (is_param(r.segments[i])) {
        const auto& s = r.segments[i];
        params.entries.emplace_back(s.substr(1, s.size() - 2), std::string(segs[i]));
      }
    }
    return &r;
  }
  return nullptr;
}

boost::asio::awaitable<HttpResponse> Router::handle(HttpRequest& request) const {
  if (!rule_(static_cast<const HttpFields&>(request.head))) {
    co_return api_error_response(ApiError::of(ApiErrorCode::forbidden));
  }
  std::string_view path = request.path();
  PathParams params;
  if (const Route* route = match(path, params)) {
    request.params = std::move(params);
    const auto started = std::chrono::steady_clock::now();
    // The method and path are copied before the handler runs, because it gets the request by
    // mutable reference and `path` is only a view into its head.
    const std::string method_name(request.head.method_string());
    const std::string logged_path = path.empty() ? std::string("/") : std::string(path);

    HttpResponse r = co_await handle_route(*route, request);

    auto elapsed = std::chrono::steady_clock::now() - started;
    auto ms = elapsed.count() < 0
                  ? 0
                  : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    auto code = static_cast<unsigned>(r.status);
    bool quiet = logged_path == "/api/session" && code >= 200 && code <= 299;
    log::log(quiet ? log::Level::debug : log::Level::info, HTTP_LOG_TARGET,
             "HTTP {} {} -> {} ({}ms)", method_name, logged_path, code, ms);
    co_return r;
  }
  if (path == "/200") co_return co_await web_root_.serve_shell(request);
  co_return co_await web_root_.serve(request);
}

boost::asio::awaitable<HttpResponse> Router::handle_route(const Route& route,
                                                          HttpRequest& request) const {
  const HttpVerb verb = request.head.method();
  if (verb == HttpVerb::options) {
    HttpResponse r = empty_response(HttpStatus::ok);
    add_cors(r, /*preflight=*/true);
    co_return r;
  }
  const Method* chosen = nullptr;
  for (const auto& m : route.methods) {
    // There is no break, so the last handler added for a verb on this route is the one that runs.
    if (m.verb == verb) chosen = &m;
  }
  bool head = false;
  // A handler registered for HEAD itself comes first; otherwise the GET handler runs in full and
  // `head_only` marks its answer as one to send without the body.
  if (!chosen && verb == HttpVerb::head) {
    for (const auto& m : route.methods) {
      if (m.verb == HttpVerb::get) chosen = &m;
    }
    head = chosen != nullptr;
  }
  HttpResponse r;
  if (!chosen) {
    std::vector<HttpVerb> verbs;
    for (const auto& m : route.methods) verbs.push_back(m.verb);
    r = empty_response(HttpStatus::method_not_allowed);
    r.headers.set(HttpField::allow, allow_header(verbs));
  } else {
    // The limit must be in the request before the handler starts, since the handler reads the body
    // itself.
    request.body_limit = chosen->body_limit;
    std::exception_ptr failure;
    try {
      r = co_await chosen->handler(request);
    } catch (...) {
      failure = std::current_exception();
    }
    // The exception's text goes to the log only; the client gets an empty 500, which still passes
    // through the HEAD and CORS steps below.
    if (failure) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log::error(HTTP_LOG_TARGET, "HTTP handler failed: {}", what);
      r = empty_response(HttpStatus::internal_server_error);
    }
    if (head) r.head_only = true;
  }
  add_cors(r, /*preflight=*/false);
  co_return r;
}

}  // namespace vardel
