// Built while the host library is not part of the tree: `serve` says so and ends with status 1.
#include "server/serve_loop.hpp"

namespace vardel::server {

boost::asio::awaitable<ServerResult<bool>> serve_office(ServeArgs, ServeTimings,
                                                        boost::asio::any_io_executor) {
  co_return tl::unexpected(
      ServerError{"Cannot start the host: this build of Vardel Server has no host services.", 1});
}

void drain_blocking_work() {}

}  // namespace vardel::server
