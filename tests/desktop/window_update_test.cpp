// The update check from the real front end, packed, under Xvfb with openbox and a session bus:
// the office runtime opens an office as the program does, the page's call through the bridge
// answers in its key order, and the cabinet's maker's plate, pressed with the pointer, shows the
// newest version and then the failure sentence. The check goes to a TLS server on loopback with
// certificates made for this run, through the headless API (the program has no such override).
//
// With VARDEL_WINDOW_SHOT_DIR set, the screen after each answer is written there as PNG.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "app/office_commands.hpp"
#include "app/office_runtime.hpp"
#include "app/update_check.hpp"
#include "page_steps.hpp"
#include "runtime/task.hpp"
#include "server_fixture.hpp"
#include "shell.hpp"
#include "test_util.hpp"
#include "tls_server.hpp"

namespace vardel::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using pjson = nlohmann::json;
using namespace test_steps;

// The window's handle once the shell has made it (the commands are installed before).
class LateHandle final : public AppHandle {
 public:
  void emit(std::string_view e, const json& p) override { if (app) app->emit(e, p); }
  void set_main_title(std::string t) override { if (app) app->set_main_title(std::move(t)); }
  void bring_main_forward() override { if (app) app->bring_main_forward(); }
  void post_to_main(std::function<void()> j) override { if (app) app->post_to_main(std::move(j)); }
  void request_exit(int c) override { if (app) app->request_exit(c); }
  AppHandle* app = nullptr;
};

using Step = std::function<void(std::function<void()> next)>;

// Waits in the page (up to 20 s) for `probe`, a JS expression, to give something truthy; hands
// it back, or null.
std::string until(const std::string& probe) {
  return "const end = Date.now() + 20000\n"
         "for (;;) {\n"
         "  const v = (() => { " + probe + " })()\n"
         "  if (v) return v\n"
         "  if (Date.now() > end) return null\n"
         "  await new Promise((r) => setTimeout(r, 100))\n"
         "}";
}

const char* kPlate = "const el = document.querySelector('.version-plate');"
                     "if (!el) return null; const r = el.getBoundingClientRect();"
                     "return r.width > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null";
const char* kCheckButton = "const el = [...document.querySelectorAll('button')].find((b) => "
                           "b.textContent.trim().startsWith('Check ') && !b.disabled);"
                           "if (!el) return null; const r = el.getBoundingClientRect();"
                           "return { x: r.x + r.width / 2, y: r.y + r.height / 2, text: el.textContent.trim() }";
// The "Newest at" line of the Updates dialog once it holds an answer.
std::string newest_line(const std::string& containing) {
  return "const dd = [...document.querySelectorAll('.update-rows dd')][1];"
         "return dd && dd.textContent.includes(" + pjson(containing).dump() + ") ? dd.textContent.trim() : null";
}

TEST(WindowUpdate, ThePlateAsksTheUpdateServerThroughTheBridge) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  const GPid wm = test_steps::start_window_manager();
  ASSERT_NE(wm, 0);
  const char* shots = std::getenv("VARDEL_WINDOW_SHOT_DIR");

  test::IoThreads threads{4};
  test::TempDir dir;
  fs::create_directories(dir.path() / "certs");
  std::string failed;
  ASSERT_TRUE(testing::make_test_certificates(dir.path() / "certs", &failed)) << failed;
  testing::TlsTestServer server(dir.path() / "certs" / "server.pem", dir.path() / "certs" / "server.key");
  server.set_answer({testing::http_response(200, R"({"version":"1.8.0","notes":"ignored"})")});
  const UpdateSource source{fmt::format("https://127.0.0.1:{}/version.json", server.port()),
                            test::read_whole(dir.path() / "certs" / "ca.pem"), std::chrono::seconds(5)};

  ServerState state(new_host_services_without_mdns(threads.executor()), RuntimeSettings{0, 0});
  const fs::path data = dir.path() / "data";
  state.set_paths(AppPaths{data / "offices.json", data, VARDEL_WEB_DIST});
  LateHandle handle;
  Dispatcher dispatcher(threads.executor());
  install_office_commands(dispatcher, state, handle);
  dispatcher.set_body("check_for_update", [source](json) { return update_check(source); });

  ShellOptions options;
  options.application_id = "org.vardel.desktop.updatetest";
  options.version = "1.7.1";
  options.assets = &packed_assets();
  options.dispatcher = &dispatcher;
  options.dialogs = std::make_unique<NoDialogs>();
  options.opener = std::make_unique<NoOpener>();
  options.window_state_file = dir.path() / "config" / ".window-state.json";
  options.webview_data_dir = dir.path() / "webview-data";
  options.webview_cache_dir = dir.path() / "webview-cache";

  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  std::vector<Step> steps;
  std::size_t at = 0;
  std::function<void()> next = [&] {
    if (at < steps.size()) steps[at++]([&] { after_ms(0, next); });
  };
  auto page = [&](std::string body, std::function<void(const pjson&)> check) {
    steps.push_back([&view, body = std::move(body), check = std::move(check)](std::function<void()> go) {
      in_page(view, body, [check, go](pjson got) {
        check(got);
        go();
      });
    });
  };
  auto click = [&](const pjson& where) {
    ASSERT_TRUE(where.is_object()) << where.dump();
    EXPECT_TRUE(click_in_page(view, where["x"].get<double>(), where["y"].get<double>()));
  };
  auto shot = [&](const char* name) {
    steps.push_back([&view, shots, name](std::function<void()> go) {
      after_ms(400, [&view, shots, name, go] {
        if (!shots) return go();
        write_page_shot(view, (fs::path(shots) / name).string(), [go](bool written) {
          EXPECT_TRUE(written);
          go();
        });
      });
    });
  };

  // The page reached the cabinet of the office the runtime opened.
  pjson plate;
  page(until(kPlate), [&](const pjson& got) {
    ASSERT_TRUE(got.is_object()) << "no maker's plate on the page: " << got.dump();
    plate = got;
  });
  // The page's own call: the answer as JSON in its order.
  page(R"(
    const r = await window.__VARDEL_DESKTOP__.invoke('check_for_update')
    return { keys: Object.keys(r), r })",
       [](const pjson& got) {
         EXPECT_EQ(got["keys"], pjson::parse(R"(["current","latest","updateAvailable"])")) << got.dump();
         EXPECT_EQ(got["r"], (pjson{{"current", "1.7.1"}, {"latest", "1.8.0"}, {"updateAvailable", true}}));
       });
  // The plate and the dialog's check, pressed with the pointer.
  steps.push_back([&](std::function<void()> go) {
    click(plate);
    go();
  });
  page(until(kCheckButton), [&](const pjson& got) {
    EXPECT_EQ(got["text"], "Check vardel.example") << got.dump();
    click(got);
  });
  page(until(newest_line("is out")), [](const pjson& got) {
    ASSERT_TRUE(got.is_string()) << "no answer shown: " << got.dump();
    EXPECT_EQ(got.get<std::string>().substr(0, 13), "v1.8.0 is out") << got;
  });
  shot("update-newer.png");
  // The server refuses now: the failure sentence takes the answer's place.
  steps.push_back([&](std::function<void()> go) {
    server.set_answer({testing::http_response(500, R"({"version":"9.9.9"})")});
    go();
  });
  page(until(kCheckButton), [&](const pjson& got) { click(got); });
  page(until(newest_line("Couldn't reach")), [](const pjson& got) {
    EXPECT_EQ(got, "Couldn't reach 127.0.0.1.") << got.dump();
  });
  shot("update-unreachable.png");
  steps.push_back([&](std::function<void()> go) {
    EXPECT_EQ(server.requests().size(), 3u);
    gtk_window_close(window);
    go();
  });

  options.loaded = [&](void* v, void* w) {
    view = WEBKIT_WEB_VIEW(v);
    window = GTK_WINDOW(w);
    next();
  };
  ShellCallbacks callbacks;
  callbacks.setup = [&](AppHandle& app) {
    handle.app = &app;
    runtime::spawn(threads.executor(), start_office_runtime(state, handle, std::nullopt));
  };
  callbacks.exit_requested = [&](AppHandle&, std::optional<int>, std::function<void()> finish) {
    auto exit_task = [](ServerState& s, std::function<void()> done) -> boost::asio::awaitable<void> {
      co_await close_office(s);
      done();
    };
    runtime::spawn(threads.executor(), exit_task(state, finish));
  };
  after_ms(90'000, [] {
    ADD_FAILURE() << "the update window test did not finish in time";
    std::_Exit(1);
  });
  char arg0[] = "vardel_window_update_tests";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(run_shell(1, argv, std::move(options), std::move(callbacks)), 0);
  EXPECT_EQ(at, steps.size());

  test_steps::stop_window_manager(wm);
}

}  // namespace
}  // namespace vardel::desktop
