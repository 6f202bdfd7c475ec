#include "server/serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "runtime/workers.hpp"
#include "server/log_output.hpp"
#include "server/serve_loop.hpp"

namespace vardel::server {

ServeTimings read_serve_timings(const char* tick_value) {
  ServeTimings t;
  if (auto ms = parse_tick_ms(tick_value)) {
    // Periods past what a signed nanosecond count holds are "never" in practice.
    constexpr std::uint64_t kMaxMs = 9'000'000'000'000ULL;
    auto d = std::chrono::milliseconds(static_cast<std::int64_t>(*ms > kMaxMs ? kMaxMs : *ms));
    t.lock_poll = t.extend_every = t.watch_every = d;
  }
  return t;
}

ServerResult<bool> serve_main(ServeArgs args) {
  // A reader of standard output that went away (the ready line's parent) must not end the
  // server: such writes fail as values instead.
  ::signal(SIGPIPE, SIG_IGN);
  log::Filter filter = read_log_filter(std::getenv(kLogFilterVariable.data()));
  // The style variable is read for its value only: the lines carry no colour either way.
  (void)std::getenv(kLogStyleVariable.data());

  std::shared_ptr<log::Sink> sink;
  if (args.log_file) {
    auto file = RotatingLogFile::open(*args.log_file);
    if (!file)
      return tl::unexpected(ServerError{fmt::format("Cannot write the log file {}: {}.",
                                                    args.log_file->string(), file.error().text()),
                                        78});
    sink = std::make_shared<FileSink>(std::move(*file));
  } else {
    sink = std::make_shared<StderrSink>(!stderr_is_journal(std::getenv("JOURNAL_STREAM")));
  }
  install_server_logger(std::move(sink), std::move(filter));

  const ServeTimings timings = read_serve_timings(std::getenv(kTestTickVariable.data()));

  auto workers = runtime::Workers::start(1);
  if (!workers) return tl::unexpected(ServerError{fmt::format("Cannot start the runtime: {}", workers.error()), 1});
  boost::asio::io_context& io = (*workers)->io();

  ServerResult<bool> outcome = false;
  try {
    // One strand for the whole loop: the branches of its waits never run at the same time.
    auto future = boost::asio::co_spawn(boost::asio::make_strand(io),
                                        serve_office(std::move(args), timings, io.get_executor(),
                                                     &(*workers)->loops()),
                                        boost::asio::use_future);
    outcome = future.get();
  } catch (const std::exception& e) {
    outcome = tl::unexpected(ServerError{fmt::format("The server failed: {}", e.what()), 1});
  }
  // Tasks still running (a close abandoned at the deadline) end with the runtime; work already
  // on the blocking pool (a room's database being closed) finishes before the process ends.
  (*workers)->stop();
  return outcome;
}

}  // namespace vardel::server
