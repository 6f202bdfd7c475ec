// The media, backup, discovery and manual commands called from the packed page through the real
// bridge, under Xvfb, on a host started on a temporary office: each answer reaches the page as
// JSON in its key order, each failure as its sentence, and the files exist afterwards.
//
// With VARDEL_WINDOW_SHOT set to a file name, the screen after the calls is written there.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/backup_command.hpp"
#include "app/discover_command.hpp"
#include "app/manual_pdf.hpp"
#include "app/media_commands.hpp"
#include "app/server_state.hpp"
#include "page_steps.hpp"
#include "shell.hpp"
#include "test_util.hpp"
#include "server_fixture.hpp"

namespace vardel::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using pjson = nlohmann::json;
using namespace test_steps;

// Starts a host on a temporary office, installs the commands on a dispatcher and opens the shell
// on the packed page. Once the page has loaded, one script calls the commands in turn and gathers
// each answer or error under its own key. That object comes back to C++ as `got`, and the window
// is then closed, which lets run_shell return. The checks come after that, on `got` and on the
// files left in the temporary directory, and the host is closed last.
TEST(WindowCommands, AnswersAndSentencesReachThePageThroughTheBridge) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  test::IoThreads threads{4};
  test::TempDir dir;
  const fs::path web = dir.path() / "web", office_dir = dir.path() / "office", out = dir.path() / "out";
  test::write_file(web / "index.html", "<home>");
  test::write_file(web / "200.html", "<shell>");
  test::write_file(web / "manual" / "Field-Manual-1.7.1.pdf", "%PDF-1.7 manual");
  // An unusual mode, so that the check on Manual.pdf at the end can tell a copied mode from a
  // default one.
  fs::permissions(web / "manual" / "Field-Manual-1.7.1.pdf", fs::perms(0640));
  // The page asks for this file as `files/doc1`, without the extension.
  test::write_file(office_dir / "boards/default/media/files/doc1.pdf", "%PDF stored");
  test::write_file(dir.path() / "picked" / "notes.txt", "notes");
  fs::create_directories(out);

  ServerState state(new_host_services_without_mdns(threads.executor()), RuntimeSettings{0, 0});
  auto office = open_office(office_dir, std::string("Bridge office"));
  ASSERT_TRUE(office);
  // The host runs on the pool's threads; the test waits here for its facts, so it is up before a
  // command can be called.
  auto facts = test::run_on(threads.executor(), start_host(web, state.host, *office, 0, 0, true));
  ASSERT_TRUE(facts);

  Dispatcher dispatcher(threads.executor());
  install_media_commands(dispatcher, state);
  install_backup_command(dispatcher, state);
  install_discover_command(dispatcher, state);
  dispatcher.set_main_thread_body("save_manual_pdf", [web](const json& args) { return save_manual_pdf(web, args); });

  ShellOptions options;
  options.application_id = "org.vardel.desktop.commandstest";
  options.version = "1.7.1";
  options.assets = &packed_assets();
  options.dispatcher = &dispatcher;
  options.dialogs = std::make_unique<NoDialogs>();
  options.opener = std::make_unique<NoOpener>();
  options.window_state_file = dir.path() / "config" / ".window-state.json";
  options.webview_data_dir = dir.path() / "webview-data";
  options.webview_cache_dir = dir.path() / "webview-cache";

  pjson got;
  // Set when the page has loaded and read by the delayed close; it is captured by reference, so it
  // has to outlive run_shell.
  GtkWindow* window = nullptr;
  // A rejected call is stored rather than thrown, so the later calls still run. Key order is taken
  // in the page with Object.keys, because pjson sorts the keys of an object when it parses one.
  // Paths go in through dump(), which quotes and escapes them as string literals.
  const std::string script = R"(
    const b = window.__VARDEL_DESKTOP__
    const out = {}
    const call = async (key, name, args) => {
      try {
        const r = await b.invoke(name, args)
        out[key] = { ok: r, keys: r && typeof r === 'object' && !Array.isArray(r) ? Object.keys(r) : null }
      } catch (e) { out[key] = { error: e, type: typeof e } }
    }
    const OUT = )" + pjson(out.string()).dump() +
                             R"(
    const PICKED = )" + pjson((dir.path() / "picked" / "notes.txt").string()).dump() +
                             R"(
    await call('copy', 'save_media_copy', { mediaPath: '/media/folders/default/files/doc1?original=1', destination: OUT + '/Doc.pdf' })
    await call('copyGone', 'save_media_copy', { mediaPath: '/media/folders/default/files/gone1', destination: OUT + '/x.pdf' })
    await call('copyIndex', 'save_media_copy', { mediaPath: '/media/index/images/p1', destination: OUT + '/x.pdf' })
    await call('import', 'import_media', { folderId: 'default', filePath: PICKED })
    await call('importBadId', 'import_media', { folderId: 'Default', filePath: PICKED })
    await call('importIndex', 'import_index_media', { filePath: PICKED })
    await call('importRelative', 'import_index_media', { filePath: 'notes.txt' })
    await call('backup', 'backup_all_folders', { format: 'json', targetDir: OUT })
    if (out.backup.ok) out.backup.exportedKeys = Object.keys(out.backup.ok.exported[0])
    await call('backupFormat', 'backup_all_folders', { format: 'MD', targetDir: OUT })
    await call('discover', 'discover_hosts', {})
    await call('manual', 'save_manual_pdf', { fileName: 'Field-Manual-1.7.1.pdf', destination: OUT + '/Manual.pdf' })
    await call('manualName', 'save_manual_pdf', { fileName: 'X.PDF', destination: OUT + '/Manual.pdf' })
    await call('manualMissing', 'save_manual_pdf', { fileName: '.pdf', destination: OUT + '/None.pdf' })
    document.body.textContent = JSON.stringify(out, null, 1)
    return out)";

  options.loaded = [&](void* view, void* win) {
    window = GTK_WINDOW(win);
    in_page(WEBKIT_WEB_VIEW(view), script, [&](pjson r) {
      got = std::move(r);
      // The script has just put its results on the page as text; the half second leaves time to
      // paint them before the screen is written.
      after_ms(500, [&] {
        if (const char* shot = std::getenv("VARDEL_WINDOW_SHOT")) write_screen(shot);
        gtk_window_close(window);
      });
    });
  };
  ShellCallbacks callbacks;
  // Calling finish at once lets the shell end; the host is still up then and is closed by the test
  // itself.
  callbacks.exit_requested = [](AppHandle&, std::optional<int>, std::function<void()> finish) { finish(); };
  // While the window stays open run_shell does not return, so a call that never answers would
  // block the test. _Exit ends the process from inside the loop, without running destructors.
  after_ms(60'000, [] {
    ADD_FAILURE() << "the commands did not all answer in time";
    std::_Exit(1);
  });
  char arg0[] = "vardel_window_commands_tests";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(run_shell(1, argv, std::move(options), std::move(callbacks)), 0);

  // `got` is still null if the page never answered; stopping here gives one clear failure instead
  // of one for each lookup below.
  ASSERT_TRUE(got.is_object()) << got.dump();
  // `contains` has to come first: operator[] on a missing key also gives null, so a failed call
  // would otherwise pass as an empty answer.
  EXPECT_TRUE(got["copy"].contains("ok") && got["copy"]["ok"].is_null()) << got["copy"];
  EXPECT_EQ(test::read_whole(out / "Doc.pdf"), "%PDF stored");
  // The page catches a plain string, not an Error object.
  EXPECT_EQ(got["copyGone"], (pjson{{"error", "The host no longer has this file."}, {"type", "string"}}));
  EXPECT_EQ(got["copyIndex"]["error"], "Not a board's file.");

  // The keys were recorded as an array, so this comparison does depend on their order.
  EXPECT_EQ(got["import"]["keys"], pjson::parse(R"(["id","kind","fileName","mime","size"])"));
  EXPECT_EQ(got["import"]["ok"]["fileName"], "notes.txt");
  EXPECT_EQ(got["import"]["ok"]["kind"], "files");
  // The stored name is the new id plus the extension of the picked file: `notes.txt` becomes
  // `<id>.txt`.
  EXPECT_TRUE(fs::exists(office_dir / "boards/default/media/files" /
                         (got["import"]["ok"]["id"].get<std::string>() + ".txt")));
  // Ids are case sensitive: `Default` differs from the existing `default` only in its capital.
  EXPECT_EQ(got["importBadId"]["error"], "No case file has that id.");
  EXPECT_EQ(got["importIndex"]["keys"], pjson::parse(R"(["id","kind","fileName","mime","size"])"));
  EXPECT_EQ(got["importRelative"]["error"], "Cannot read the file: not an absolute path");

  EXPECT_EQ(got["backup"]["keys"],
            pjson::parse(R"(["targetDir","exported","skipped","partial","indexPath","indexPartial"])"));
  EXPECT_EQ(got["backup"]["exportedKeys"], pjson::parse(R"(["primaryPath","folderId","folderName"])"));
  // The answer names the directory made for the office inside the requested target, not the target
  // itself.
  EXPECT_EQ(got["backup"]["ok"]["targetDir"], (out / "Bridge office").string());
  EXPECT_TRUE(fs::is_directory(out / "Bridge office"));
  EXPECT_TRUE(fs::is_regular_file(out / "Bridge office" / "index.json"));
  EXPECT_EQ(got["backupFormat"]["error"], "unknown export format: MD");
  // Finding no host is an answer, an empty array, and not an error.
  EXPECT_EQ(got["discover"]["ok"], pjson::array());

  EXPECT_TRUE(got["manual"].contains("ok") && got["manual"]["ok"].is_null()) << got["manual"];
  EXPECT_EQ(test::read_whole(out / "Manual.pdf"), "%PDF-1.7 manual");
  EXPECT_EQ(fs::status(out / "Manual.pdf").permissions(), fs::perms(0640));
  EXPECT_EQ(got["manualName"]["error"], "Not a manual file name.");
  // `.pdf` passes the name check that turns `X.PDF` away, so this failure comes from the copying;
  // its sentence holds the destination and the system's reason.
  EXPECT_EQ(got["manualMissing"]["error"], "Cannot write " + (out / "None.pdf").string() + ": No such file or directory");

  (void)test::run_on(threads.executor(), close_host(std::chrono::seconds(8), state.host));
}

}  // namespace
}  // namespace vardel::desktop
