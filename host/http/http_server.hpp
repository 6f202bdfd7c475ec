// The HTTP server of a running host: the accept loop with the connection gate, and one task per
// admitted connection serving HTTP/1.0 and 1.1 (persistent connections) with the router.
//
// Accepting: ECONNREFUSED, ECONNRESET and ECONNABORTED are dropped and the accept is retried at
// once; any other accept error logs "accept error: {}" at error level and pauses 1 s (still
// watching the stop token). A peer the connection gate refuses is closed without a byte read or
// written; an admitted one gets its `Reached` (the local address it arrived at, 0.0.0.0 when that
// cannot be read), attached to each of its requests.
//
// Connections: requests are handled one at a time in order; a request's body is read only when a
// handler asks for it (after the checks that come before it, which is also when an
// `Expect: 100-continue` is answered). An answer given while some of the body is still unread
// closes the connection after it is written (reading and dropping what the client still sends
// for a short while, so that the answer is not lost to a reset), so unread body bytes are never
// taken for the next request. The time limits of `HttpLimits` apply to reading a request head,
// to each pause in a body and to an idle persistent connection; a connection that passes one is
// closed without an answer (a handler reading the body sees its read fail). There is no limit on
// the number of connections.
//
// Shutdown: cancelling `stop` closes the listener (the port is free again at once), closes every
// idle connection, and lets a connection with a request in progress finish and write that answer
// before it closes. `serve_http` returns when the last connection has ended; the caller bounds
// the wait.
//
// Log target "vardel_host::http_server".
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http_limits.hpp"
#include "http/router.hpp"
#include "runtime/cancel.hpp"

namespace vardel {

// Connections are served on `io_threads` threads of the server's own (0: one per core, at most
// 8), each with an event loop of its own; the accept loop runs where it is spawned.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor listener,
                                        std::shared_ptr<const Router> router,
                                        runtime::CancellationToken stop,
                                        std::size_t io_threads = 0, HttpLimits limits = {});

// The value of a Date header for now (cached per second).
std::string http_date_now();

}  // namespace vardel
