// The window under Xvfb with a session bus and openbox: the scheme, the policy, the bridge, the
// built-ins, the events, the geometry and the exit road, on the fixture front end and a real host.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/window_state.hpp"
#include "host_fixture.hpp"
#include "page_steps.hpp"
#include "shell.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;
// What the page answers: compared without regard to key order.
using pjson = nlohmann::json;
using test_steps::after_ms;
using test_steps::in_page;

// Drives a real shell window through a queue of steps on the GTK main loop. The queue is filled
// before run_shell starts; the load callback runs the first step, and each step schedules the one
// after it when its check is done. Most steps run JavaScript in the page and compare the JSON it
// returns, while others act on the window or the app handle directly. The fake providers answer at
// once and record what reached them. The last step closes the window, run_shell returns, and the
// exit code and the saved place are checked.
class FakeDialogs final : public DialogProvider {
 public:
  void open(void*, const json& options, std::function<void(json)> done) override {
    seen.push_back(options);
    done(json("/picked/folder"));
  }
  void save(void*, const json& options, std::function<void(json)> done) override {
    seen.push_back(options);
    // Null stands for a dialog that ended without a path; the page has to receive it as null, not
    // as an error.
    done(json(nullptr));
  }
  std::vector<json> seen;
};

class FakeOpener final : public OpenerProvider {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

// Steps run one after another on the main loop; each calls `next` when its check is done.
using Step = std::function<void(std::function<void()> next)>;

// State shared by the steps. `app` is null until setup has run, and `view` and `window` are null
// until the page has loaded, so steps may use them only when they run, not when they are built.
struct Script {
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  AppHandle* app = nullptr;
  std::vector<Step> steps;
  // Index of the next step to start; it equals steps.size() once the last one has started.
  std::size_t at = 0;

  // Starts one step and hands it a callback that queues the following one as an idle source, so a
  // step returns to the main loop before its successor begins and the calls do not nest. `step`
  // refers into the vector, so nothing may be added to `steps` while the script runs. The call
  // made after the last step finds the queue used up and does nothing.
  void next() {
    if (at >= steps.size()) return;
    auto& step = steps[at++];
    step([this] { g_idle_add([](gpointer p) -> gboolean {
                    static_cast<Script*>(p)->next();
                    return G_SOURCE_REMOVE;
                  }, this); });
  }
};

// Lets the steps made by page_check find the view at the time they run; it is still null while
// they are being built.
Script* g_run = nullptr;

// Makes a step that runs `body` in the page, passes the value it returns to `check`, and only then
// moves on. An ASSERT inside `check` leaves just that lambda, so the steps after it still run.
Step page_check(std::string body, std::function<void(const pjson&)> check) {
  return [body = std::move(body), check = std::move(check)](std::function<void()> next) {
    in_page(g_run->view, body, [check, next](pjson got) {
      check(got);
      next();
    });
  };
}

TEST(Window, ThePackedFrontEndTheBridgeAndTheWindowUnderAWindowManager) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  // A window manager, so that maximising and the minimum size are real.
  const GPid wm = test_steps::start_window_manager();
  ASSERT_NE(wm, 0);

  test::HostFixture host;
  ASSERT_TRUE(host.start());
  const auto http_port = host.facts->http_port, ws_port = host.facts->ws_port;
  const std::string office_id = host.facts->office_id;

  Dispatcher dispatcher(host.threads.executor());
  // This is the one command given a body. `office_status` and `rename_office` get none, and the
  // first step relies on that for its failures.
  dispatcher.set_body("list_offices", [](json) -> boost::asio::awaitable<CommandOutcome> {
    co_return json{{"offices", json::array()}, {"openId", nullptr}};
  });

  auto dialogs = std::make_unique<FakeDialogs>();
  auto opener = std::make_unique<FakeOpener>();
  // Taken before the unique_ptrs are moved into the options. They are used only inside steps,
  // while the shell is running.
  FakeDialogs* dialogs_seen = dialogs.get();
  FakeOpener* opened = opener.get();

  const auto state_dir = host.dir.path() / "config";
  ShellOptions options;
  options.application_id = "org.vardel.desktop.windowtest";
  options.version = "1.7.1";
  options.assets = &packed_assets();
  options.dispatcher = &dispatcher;
  options.dialogs = std::move(dialogs);
  options.opener = std::move(opener);
  options.window_state_file = state_dir / ".window-state.json";
  options.webview_data_dir = host.dir.path() / "webview-data";
  options.webview_cache_dir = host.dir.path() / "webview-cache";

  Script run;
  g_run = &run;
  options.loaded = [&run](void* view, void* window) {
    run.view = WEBKIT_WEB_VIEW(view);
    run.window = GTK_WINDOW(window);
    run.next();
  };

  bool finished = false;
  // Optional, so that an exit without a code can be told from an exit with code 0.
  std::optional<int> exit_code_seen;
  ShellCallbacks callbacks;
  callbacks.setup = [&run](AppHandle& app) { run.app = &app; };
  callbacks.exit_requested = [&](AppHandle&, std::optional<int> code, std::function<void()> finish) {
    exit_code_seen = code;
    finished = true;
    finish();
  };

  const std::string bridge = "const b = window.__VARDEL_DESKTOP__;\n";
  auto& s = run.steps;
  // Commands: an answer, the common failure as the plain sentence, a name that is not a command,
  // a refusal by the schema.
  s.push_back(page_check(bridge + R"(
    const out = {}
    out.list = await b.invoke('list_offices')
    for (const [key, call] of [['status', () => b.invoke('office_status')],
                               ['unknown', () => b.invoke('Office_status')],
                               ['schema', () => b.invoke('rename_office', { id: 'a' })]]) {
      try { await call(); out[key] = 'resolved' } catch (e) { out[key] = { type: typeof e, text: e } }
    }
    out.version = await b.appVersion()
    return out)",
                         [](const pjson& got) {
                           EXPECT_EQ(got["list"], (pjson{{"offices", pjson::array()}, {"openId", nullptr}}));
                           EXPECT_EQ(got["status"], (pjson{{"type", "string"}, {"text", "The host has not started yet."}}));
                           // Command names are case sensitive; only the capital O differs from
                           // `office_status`.
                           EXPECT_EQ(got["unknown"]["text"], "There is no command named \"Office_status\".");
                           // rename_office has no body either, yet the answer is about its
                           // argument: the schema is checked before a body is needed.
                           EXPECT_EQ(got["schema"]["text"], "The command rename_office needs the argument name.");
                           EXPECT_EQ(got["version"], "1.7.1");
                         }));
  // The policy: the packed and the hashed inline scripts ran; what the page added or evaluated did not.
  s.push_back(page_check("return { inline: window.__inlineRan === true, script: window.__scriptRan === true, "
                         "unhashed: window.__unhashed === true, evalRan: window.__evalRan }",
                         [](const pjson& got) {
                           // `evalRan` is passed on as it is, so the fixture must have recorded
                           // false itself; a value left undefined would not match.
                           EXPECT_EQ(got, (pjson{{"inline", true}, {"script", true}, {"unhashed", false}, {"evalRan", false}}));
                         }));
  // The host on loopback answers the page's fetch and WebSocket (its origin is vardel://localhost).
  s.push_back(page_check(
      "const health = await fetch('http://127.0.0.1:" + std::to_string(http_port) + "/api/health')\n" +
          "const ws = await new Promise((resolve) => {\n"
          "  const w = new WebSocket('ws://127.0.0.1:" + std::to_string(ws_port) + "/office:" + office_id + "/index')\n"
          "  w.binaryType = 'arraybuffer'\n"
          "  w.onmessage = () => { w.close(); resolve('message') }\n"
          "  w.onerror = () => resolve('error')\n"
          "  setTimeout(() => resolve('timeout'), 5000)\n"
          "})\n"
          "let foreign\n"
          "try { await fetch('http://localhost:" + std::to_string(http_port) + "/api/health'); foreign = 'reached' } catch { foreign = 'blocked' }\n"
          "return { health: health.status, ws, foreign }",
      [](const pjson& got) {
        EXPECT_EQ(got, (pjson{{"health", 200}, {"ws", "message"}, {"foreign", "blocked"}}));
      }));
  // Dialogs and the opener go through their providers; the opener takes web addresses only.
  s.push_back(page_check(bridge + R"(
    const out = {}
    out.open = await b.dialog.open({ title: 'Pick', directory: true, multiple: false })
    out.save = await b.dialog.save({ title: 'Save', defaultPath: 'x.pdf' })
    await b.openUrl('https://example.org/download')
    for (const url of ['mailto:a@b.org', 'file:///etc/passwd']) {
      try { await b.openUrl(url); out[url] = 'opened' } catch (e) { out[url] = e }
    }
    return out)",
                         [&](const pjson& got) {
                           EXPECT_EQ(got["open"], "/picked/folder");
                           EXPECT_TRUE(got["save"].is_null());
                           EXPECT_EQ(got["mailto:a@b.org"], "Only web addresses (http or https) can be opened.");
                           EXPECT_EQ(got["file:///etc/passwd"], "Only web addresses (http or https) can be opened.");
                           // Guards the index below: without a recorded request, seen[0] would
                           // read past the end.
                           ASSERT_EQ(dialogs_seen->seen.size(), 2u);
                           EXPECT_EQ(dialogs_seen->seen[0]["title"], "Pick");
                           // Besides the sentences the page got, this shows that the mail and file
                           // addresses never reached the provider.
                           EXPECT_EQ(opened->opened, std::vector<std::string>{"https://example.org/download"});
                         }));
  // A message without this load's token (another frame, or the raw handler) is refused.
  s.push_back(page_check(R"(
    const out = {}
    try { await window.webkit.messageHandlers.vardel.postMessage({ kind: 'invoke', command: 'list_offices', args: {} }); out.raw = 'answered' }
    catch (e) { out.raw = e.message }
    const f = document.createElement('iframe')
    document.body.append(f)
    await new Promise((r) => setTimeout(r, 200))
    out.frameBridge = typeof f.contentWindow.__VARDEL_DESKTOP__
    try { await f.contentWindow.webkit.messageHandlers.vardel.postMessage({ kind: 'invoke', command: 'list_offices', args: {} }); out.frame = 'answered' }
    catch (e) { out.frame = e.message }
    f.remove()
    return out)",
                         [](const pjson& got) {
                           // The raw call goes to the same message handler that the bridge uses,
                           // with a valid command but no token.
                           EXPECT_EQ(got["raw"], "This page may not use the desktop program.");
                           EXPECT_EQ(got["frame"], "This page may not use the desktop program.");
                           // A child frame is given no bridge object, although it can reach the
                           // message handler itself.
                           EXPECT_EQ(got["frameBridge"], "undefined");
                         }));
  // Events reach the page's listener with the payload itself.
  s.push_back(page_check(bridge + "window.__got = []; await b.listen('vardel://office-requested', (p) => window.__got.push(p)); return true",
                         [](const pjson&) {}));
  // Two events are emitted but the page listens for one, so the second must leave no trace in
  // `__got`. The wait gives both time to arrive before the next step reads the list.
  s.push_back([&run](std::function<void()> next) {
    run.app->emit("vardel://office-requested", json("/srv/other office"));
    run.app->emit("vardel://office-opened", json{{"id", "x"}});
    after_ms(300, next);
  });
  s.push_back(page_check("return window.__got", [](const pjson& got) {
    // The listener gets the bare string, with no envelope around it.
    EXPECT_EQ(got, pjson::array({"/srv/other office"}));
  }));
  // The window: 1200 x 800, titled, at least 800 x 600, and maximised on the page's request.
  s.push_back([&run](std::function<void()> next) {
    int w = 0, h = 0;
    gtk_window_get_size(run.window, &w, &h);
    EXPECT_EQ(w, 1200);
    EXPECT_EQ(h, 800);
    EXPECT_STREQ(gtk_window_get_title(run.window), "Vardel");
    EXPECT_FALSE(gtk_window_get_decorated(run.window));
    run.app->set_main_title("Vardel: Hall");
    // Asks for less than the minimum in both directions. The result is read in the next step,
    // after the window manager has had time to answer.
    gtk_window_resize(run.window, 500, 400);
    after_ms(700, next);
  });
  s.push_back([&run](std::function<void()> next) {
    int w = 0, h = 0;
    gtk_window_get_size(run.window, &w, &h);
    EXPECT_GE(w, 800);
    EXPECT_GE(h, 600);
    EXPECT_STREQ(gtk_window_get_title(run.window), "Vardel: Hall");
    next();
  });
  s.push_back(page_check(bridge + R"(
    const before = await b.window.isMaximized()
    await b.window.toggleMaximize()
    return { before, after: await b.window.isMaximized(), fullscreen: await b.window.isFullscreen() })",
                         [](const pjson& got) {
                           // Nothing waits between the toggle and the reading, so the toggle's
                           // promise has to settle only after the window's state has changed.
                           EXPECT_EQ(got, (pjson{{"before", false}, {"after", true}, {"fullscreen", false}}));
                         }));
  // Also puts the window back to its normal size, on which the check of the saved place at the end
  // depends.
  s.push_back(page_check(bridge + "await b.window.toggleMaximize(); return await b.window.isMaximized()",
                         [](const pjson& got) { EXPECT_EQ(got, false); }));
  // Navigating away is refused: the view stays on the packed front end. A web address goes to
  // the desktop's browser instead; anything else is dropped.
  s.push_back(page_check("location.href = 'http://127.0.0.1:" + std::to_string(http_port) + "/'; return true",
                         [](const pjson&) {}));
  // Lets the first navigation be decided before the second one starts; otherwise the second could
  // replace it.
  s.push_back([&run](std::function<void()> next) { after_ms(500, next); });
  s.push_back(page_check("location.href = 'file:///etc/passwd'; return true", [](const pjson&) {}));
  s.push_back([&run, opened, http_port](std::function<void()> next) {
    after_ms(500, [&run, opened, next, http_port] {
      // The view has to be still on the start page after both attempts.
      EXPECT_STREQ(webkit_web_view_get_uri(run.view), "vardel://localhost/");
      // The http address was added to the one opened earlier through the bridge; the file address
      // is absent.
      EXPECT_EQ(opened->opened, (std::vector<std::string>{"https://example.org/download",
                                                          "http://127.0.0.1:" + std::to_string(http_port) + "/"}));
      next();
    });
  });
  // A board route is the application page.
  s.push_back([&run](std::function<void()> next) {
    // The program loads this address itself, within the packed scheme, so it is not turned away as
    // the two before it were.
    webkit_web_view_load_uri(run.view, "vardel://localhost/board/abc123");
    after_ms(700, next);
  });
  s.push_back(page_check("return { path: location.pathname, inline: window.__inlineRan === true, bridge: typeof window.__VARDEL_DESKTOP__ }",
                         [](const pjson& got) {
                           // The path stays as asked while the inline script and the bridge are
                           // there again, so the new load was set up like the first.
                           EXPECT_EQ(got, (pjson{{"path", "/board/abc123"}, {"inline", true}, {"bridge", "object"}}));
                         }));
  // Closing the window is the exit road; the place is saved on the way.
  s.push_back([&run](std::function<void()> next) {
    // Closing leads to exit_requested, whose finish call lets run_shell return.
    gtk_window_close(run.window);
    next();
  });

  // Nothing here may hang the suite.
  after_ms(60'000, [] {
    ADD_FAILURE() << "the window test did not finish in time";
    // The main loop is still inside run_shell at this point, so a failure alone would not end the
    // test. _Exit stops the process at once and skips destructors and the code below.
    std::_Exit(1);
  });
  char arg0[] = "vardel_window_tests";
  char* argv[] = {arg0, nullptr};
  int status = run_shell(1, argv, std::move(options), std::move(callbacks));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(finished);
  // Closing the window asks for an exit without a code.
  EXPECT_FALSE(exit_code_seen);
  // A window that closed too early would leave steps unstarted, and their checks would otherwise
  // be missed without a sign.
  EXPECT_EQ(run.at, run.steps.size());
  auto place = load_window_place(state_dir / ".window-state.json", "main");
  ASSERT_TRUE(place);
  EXPECT_GE(place->width, 800);
  // True only because the second toggle undid the first before the window closed.
  EXPECT_FALSE(place->maximized);

  test_steps::stop_window_manager(wm);
}

}  // namespace
}  // namespace vardel::desktop
