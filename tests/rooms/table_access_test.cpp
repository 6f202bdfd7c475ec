// The room table behind the running sync server, as a device meets it: a room of another office
// is refused with close code 4401, a board that cannot be opened with 4500, and a board that
// opens is joined and left again (the last leave evicts it).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "sync/websocket.hpp"
#include "test_support.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;
using asio::awaitable;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr const char* kOfficeId = "a1b2c3d4e5";

// The close a device gets for `room` (none when the connection stays open and the server sends
// its step 1 instead), with its reason.
std::optional<websocket::close_reason> close_for(unsigned short port, const std::string& room) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/" + room, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  ws.read(buffer, ec);
  if (ec == websocket::error::closed) return ws.reason();
  return std::nullopt;
}

// The sync server on the room table of `office`, on its own threads.
struct SyncServer {
  explicit SyncServer(const std::filesystem::path& office) : state(ctx.get_executor()) {
    tcp::acceptor listener(ctx.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    auto started = asio::co_spawn(
        ctx, start_sync_server(state, std::move(listener), OfficeBinding{kOfficeId, office}),
        asio::use_future);
    EXPECT_TRUE(started.get());
  }
  ~SyncServer() {
    auto closed = asio::co_spawn(ctx, close_all_rooms(state), asio::use_future);
    closed.wait_for(10s);
    ctx.stop();
    ctx.join();
  }
  awaitable<bool> has_rooms() { co_return !(co_await state.rooms->map.read())->empty(); }

  asio::thread_pool ctx{2};
  SyncServerState state;
  unsigned short port = 0;
};

TEST(RoomTableAccess, RefusesOtherOfficesAndBoardsThatCannotOpenWithTheirCloseCodes) {
  TempDir tmp;
  std::ofstream(tmp.path() / "boards") << "not a directory";
  SyncServer server(tmp.path());

  auto refused = close_for(server.port, "office:zzzzzzzzzz/index");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 4401);
  EXPECT_EQ(std::string(refused->reason.c_str()), "office-closed");

  auto failed = close_for(server.port, std::string("office:") + kOfficeId + "/board:x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 4500);
  EXPECT_EQ(std::string(failed->reason.c_str()), "board-open-failed");
}

TEST(RoomTableAccess, AJoinedBoardIsLeftAndEvictedWhenItsDeviceGoes) {
  TempDir tmp;
  SyncServer server(tmp.path());
  EXPECT_FALSE(close_for(server.port, std::string("office:") + kOfficeId + "/board:default"))
      << "the device is let in and sent the room's step 1";
  // The device has gone: its leave releases the room, which is compacted and evicted.
  bool gone = false;
  for (int i = 0; i < 2500 && !gone; ++i) {
    gone = !asio::co_spawn(server.ctx, server.has_rooms(), asio::use_future).get();
    if (!gone) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vardel
