/*
 * Makes one HTTP exchange with a port on this machine and reduces it to yes or no; a step that
 * fails or outlasts the deadline throws, and the single handler turns that into false.
 */
#include "app/health_probe.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <string>

namespace vardel::desktop {

boost::asio::awaitable<bool> health_answers(std::uint16_t port, std::chrono::milliseconds limit) {
  namespace http = boost::beast::http;
  try {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::beast::tcp_stream stream(ex);
    // One deadline for the whole exchange.
    stream.expires_after(limit);
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(), port);
    co_await stream.async_connect(at, boost::asio::use_awaitable);
    // Beast writes HTTP/1.1 as 11; that version requires the Host field set below.
    http::request<http::empty_body> request(http::verb::get, "/api/health", 11);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    request.set(http::field::host, host);
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, boost::asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Stops after the header, so a reply that carries a body does not fail on the empty_body
    // parser, which cannot store one.
    co_await http::async_read_header(stream, buffer, parser, boost::asio::use_awaitable);
    const unsigned status = parser.get().result_int();
    // 204 counts as an answer; 302 and 503 do not.
    co_return status >= 200 && status <= 299;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace vardel::desktop
