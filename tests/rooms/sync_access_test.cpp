/*
 * Drives RoomStoreAccess directly, without a socket, and checks the three outcomes of
 * open_and_join: refused, joined and failed to open. Each test builds its own server state and an
 * office binding over a temporary directory, then runs as a coroutine under run_async.
 */
#include "rooms/sync_access.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;
using asio::awaitable;

TEST(RoomStoreAccess, RefusesOtherOfficesJoinsAndLeaves) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    TempDir tmp;
    SyncServerState state(ex);
    auto binding = std::make_shared<const OfficeBinding>(OfficeBinding{"a1b2c3d4e5", tmp.path()});
    RoomStoreAccess access(state.rooms, binding, state.degraded);

    auto refused = co_await access.open_and_join("office:zzzzzzzzzz/index");
    EXPECT_TRUE(std::holds_alternative<RoomRefused>(refused));
    if (auto* r = std::get_if<RoomRefused>(&refused)) {
      // The refusal carries the bound office's id, not the zzzzzzzzzz that was asked for.
      EXPECT_EQ(r->office_id, "a1b2c3d4e5");
    }

    auto choice = co_await access.open_and_join("office:a1b2c3d4e5/board:default");
    auto* joined = std::get_if<JoinedRoom>(&choice);
    // ASSERT_TRUE expands to a plain return, which a coroutine may not contain, hence EXPECT_TRUE
    // followed by co_return.
    EXPECT_TRUE(joined != nullptr);
    if (joined == nullptr) co_return;
    EXPECT_EQ(joined->kind_text, "board:default");
    // This cast is unchecked, so the type named must match what the handle really points to.
    auto room = std::static_pointer_cast<runtime::Mutex<RoomState>>(joined->handle);
    EXPECT_EQ((co_await peek_room(room)).peers, 1u);
    co_await access.leave(*joined);
    auto table = co_await state.rooms->map.read();
    EXPECT_TRUE(table->empty()) << "the last peer's leave evicts the room";
  });
}

TEST(RoomStoreAccess, OpenFailureCarriesKindAndError) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    TempDir tmp;
    // A plain file occupies the name boards, so no directory can be made there; the temporary
    // stream closes at the semicolon, before the open is tried.
    std::ofstream(tmp.path() / "boards") << "not a directory";
    SyncServerState state(ex);
    auto binding = std::make_shared<const OfficeBinding>(OfficeBinding{"a1b2c3d4e5", tmp.path()});
    RoomStoreAccess access(state.rooms, binding, state.degraded);
    auto choice = co_await access.open_and_join("office:a1b2c3d4e5/board:x");
    auto* failed = std::get_if<RoomOpenFailed>(&choice);
    EXPECT_TRUE(failed != nullptr);
    if (failed) {
      EXPECT_EQ(failed->kind_text, "board:x");
      EXPECT_FALSE(failed->error.empty());
    }
  });
}

}  // namespace
}  // namespace vardel
