/*
 * Tests the folder list from its bytes up to its use. The first tests pin the rendered JSON and
 * what the parser accepts, the next ones load and save files, including blank, damaged and failing
 * ones. FolderStore tests then check that updates read, change and write the list as one step,
 * even from several threads. The last two cover the border to the outside: folder ids turned into
 * directories and media URLs into references. The run() helper drives the coroutines to their end
 * on the test thread.
 */
#include "office/folder.hpp"

#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "office/office.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::FaultGuard;
using testing::fixture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs one coroutine to its end on a fresh io_context. The work guard keeps the context alive
// while the coroutine waits on the blocking pool, which holds no work on it.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    // The value means something only when no exception came with it, so it is stored in that case
    // alone.
    if (!e) out.emplace(std::move(value));
    // Dropping the guard is what lets ctx.run() return once the coroutine is done; without this
    // the test would hang.
    work.reset();
  });
  ctx.run();
  // Rethrown here, after the context has stopped, so a coroutine's exception surfaces in the test
  // that called run().
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Only the id and creation time vary, the two things the ordering and update tests look at. Both
// flags are false.
Folder folder(std::string id, std::uint64_t at) {
  return Folder{std::move(id), "N", "#fff", at, false, false};
}

TEST(Folders, GoldenBytes) {
  std::vector<Folder> list = {
      default_folder(1741935902000),
      Folder{"k3j9x0a1b2", "Rent \x1b strike", "", 1741935903000, true, true},
  };
  // The fixture fixes the exact file format, and parsing it below must give the same list back, so
  // a change on one side alone is noticed.
  EXPECT_EQ(render_folders(list).value(), fixture("folders.json"));
  EXPECT_EQ(render_folders({}).value(), "[]");
  const std::string one = render_folders({default_folder(1)}).value();
  EXPECT_EQ(one, fixture("folders-default.json"));
  // Two bracket lines, two brace lines and six keys make ten lines, hence nine line feeds.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 9);  // ten lines, no final line feed
  EXPECT_EQ(
      render_folder_compact(list[1]).value(),
      R"({"id":"k3j9x0a1b2","name":"Rent \u001b strike","color":"","createdAt":1741935903000,)"
      R"("archived":true,"isTemplate":true})");
  auto back = parse_folder_list(fixture("folders.json"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
}

TEST(Folders, ReadFormTable) {
  const std::string head = R"("id":"a","name":"n","color":"c")";
  struct Case {
    std::string text;
    bool ok;
  };
  // The flags may be absent but not null or of another type, while id, name, color and createdAt
  // belong to every accepted entry. Unknown keys pass; a repeated known key does not.
  // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit createdAt can
  // hold.
  const Case cases[] = {
      {"[]", true},
      {" [ ] \n", true},
      {"[{" + head + R"(,"createdAt":1}])", true},
      {"[{" + head + R"(,"createdAt":1,"archived":true,"isTemplate":false,"extra":{"x":[1]}}])",
       true},
      {R"([{"createdAt":1,"color":"c","name":"n","id":"a"}])", true},
      {"[{" + head + R"(,"createdAt":-1}])", false},
      {"[{" + head + R"(,"createdAt":1.5}])", false},
      {"[{" + head + R"(,"createdAt":18446744073709551616}])", false},
      {"[{" + head + R"(,"createdAt":1,"archived":null}])", false},
      {"[{" + head + R"(,"createdAt":1,"isTemplate":"yes"}])", false},
      {R"([{"id":"a","name":"n","createdAt":1}])", false},
      {"[{" + head + R"(,"createdAt":1,"id":"b"}])", false},
      {"[{" + head + R"(,"createdAt":1}] x)", false},
      {"{}", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    auto r = parse_folder_list(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : ": " + r.error().message);
  }
}

TEST(Folders, LoadMissingEmptyAndSorted) {
  TempDir dir;
  const fs::path file = dir / "folders.json";
  // A missing file counts as an empty list, and loading must not create it.
  auto missing = run(load_folders(file));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(fs::exists(file));

  // A file that exists but is blank is an error, unlike a missing one. Treating it as an empty
  // list would let the next save make the loss permanent.
  for (const std::string blank : {"", "  \n\t"}) {
    write_bytes(file, blank);
    auto r = run(load_folders(file));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReadErrorKind::unexpected_eof) << r.error().text();
  }
  // Text that stops too early is reported as unexpected_eof, while a complete value followed by
  // more text is invalid_data.
  write_bytes(file, "[{\"id\":\"a\"");
  EXPECT_EQ(run(load_folders(file)).error().kind, ReadErrorKind::unexpected_eof);
  write_bytes(file, "[] []");
  EXPECT_EQ(run(load_folders(file)).error().kind, ReadErrorKind::invalid_data);
  write_bytes(file, "[]");
  EXPECT_TRUE(run(load_folders(file)).value().empty());

  // Written out of order on purpose: loading sorts by creation time. f10 and s10 share the time 10
  // and are expected in the order they have in the file.
  ASSERT_TRUE(write_folders_file(file, {folder("t30", 30), folder("f10", 10), folder("t20", 20),
                                        folder("s10", 10)})
                  .has_value());
  auto sorted = run(load_folders(file));
  ASSERT_TRUE(sorted.has_value());
  std::vector<std::string> ids;
  for (const auto& f : *sorted) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f10", "s10", "t20", "t30"}));
}

TEST(Folders, SaveWritesAllKeysAndDropsUnknownOnes) {
  TempDir dir;
  const fs::path file = dir / "folders.json";
  // The input lacks both flags and carries an unknown key. After a load and a save the flags are
  // written out as false and the unknown key is gone.
  write_bytes(file,
              R"([{"id":"default","name":"Default","color":"#f5d76e","createdAt":1,"old":1}])");
  auto list = run(load_folders(file));
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE((*list)[0].archived || (*list)[0].is_template);
  ASSERT_TRUE(run(save_folders(file, *list)).has_value());
  EXPECT_EQ(read_bytes(file), fixture("folders-default.json"));
  // A finished save leaves no temporary file beside the real one.
  EXPECT_FALSE(fs::exists(dir / "folders.json.tmp"));
  ASSERT_TRUE(run(save_folders(file, {})).has_value());
  EXPECT_EQ(read_bytes(file), "[]");
}

TEST(Folders, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  FaultGuard faults;
  const fs::path file = dir / "folders.json";
  write_bytes(file, "[]");
  // With the sync to disk failing, the save has to hand back the errno and leave the earlier
  // content readable.
  sys::inject_fault(sys::Op::fsync, 1, EIO);
  auto r = run(save_folders(file, {folder("a", 1)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_EQ(read_bytes(file), "[]");

  auto store = FolderStore::for_office(dir.path());
  // Here the rename fails, so the update loads the list and runs the callback, and the error kind
  // must be save and not load.
  sys::inject_fault(sys::Op::rename, 1, EROFS);
  auto u = run(update_folders(*store, [](std::vector<Folder>& l) {
    l.push_back(folder("a", 1));
    return FolderChange::save;
  }));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind, FolderUpdateError::Kind::save);
  EXPECT_EQ(u.error().text(), "Read-only file system (os error 30)");
  EXPECT_EQ(read_bytes(file), "[]");
  // The store is free again after the failure.
  EXPECT_TRUE(run(list_folders(*store)).has_value());
}

TEST(Folders, UnreadableFileFailsEveryOperationAndIsLeftAlone) {
  TempDir dir;
  auto store = FolderStore::for_office(dir.path());
  EXPECT_EQ(store->path(), dir / "folders.json");
  write_bytes(dir / "folders.json", "[{]");
  auto listed = run(list_folders(*store));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, ReadErrorKind::invalid_data);
  // The callback must not run when loading fails. If it worked on an empty list and asked for a
  // save, the unreadable file would be overwritten and its content lost.
  bool called = false;
  auto u = run(update_folders(*store, [&](std::vector<Folder>&) {
    called = true;
    return FolderChange::save;
  }));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind, FolderUpdateError::Kind::load);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_bytes(dir / "folders.json"), "[{]");
}

TEST(Folders, ConcurrentChangesThroughTheStoreLoseNothing) {
  TempDir dir;
  auto store = FolderStore::for_office(dir.path());
  asio::io_context ctx;
  // Keeps the four run() calls below from returning while every writer is waiting on work outside
  // this context.
  auto work = asio::make_work_guard(ctx);
  constexpr int kWriters = 24;
  // Completion handlers run on several threads, so both counters are atomic. Only the handler that
  // brings left to 0 releases the guard, which happens once.
  std::atomic<int> left{kWriters};
  std::atomic<int> failed{0};
  for (int i = 0; i < kWriters; ++i) {
    asio::co_spawn(
        ctx,
        update_folders(*store,
                       [i](std::vector<Folder>& l) {
                         // Each writer adds one entry to the list it was given. If two of them
                         // started from the same list, the later save would drop the other's entry
                         // and the count below would fall short of 24.
                         l.push_back(folder(fmt::format("f{}", i), static_cast<std::uint64_t>(i)));
                         return FolderChange::save;
                       }),
        [&](std::exception_ptr e, Result<std::vector<Folder>, FolderUpdateError> r) {
          if (e || !r) ++failed;
          if (--left == 0) work.reset();
        });
  }
  std::vector<std::thread> threads;
  // Four threads serve one context, so the updates really overlap instead of running in turn.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto all = read_folders_file(store->path());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kWriters));
  // No update may still be queued on the store once all the writers have completed.
  EXPECT_EQ(store->waiting(), 0u);
}

TEST(Folders, KeepDoesNotWrite) {
  TempDir dir;
  auto store = FolderStore::for_office(dir.path());
  // Returning keep still counts as success, but the file must not come into being.
  auto r = run(update_folders(*store, [](std::vector<Folder>&) { return FolderChange::keep; }));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(fs::exists(store->path()));
}

TEST(Folders, DefaultFileIsWrittenOnlyWhenMissing) {
  TempDir dir;
  auto wrote = ensure_folders_file(dir.path());
  ASSERT_TRUE(wrote.has_value());
  // True means that the file was written by this call. The second call finds a file and returns
  // false.
  EXPECT_TRUE(*wrote);
  auto list = read_folders_file(dir / "folders.json");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "default");
  EXPECT_EQ((*list)[0].name, "Default");
  EXPECT_EQ((*list)[0].color, "#f5d76e");
  EXPECT_GT((*list)[0].created_at, 0u);
  // An empty list is a valid existing file, so the default folder is not added to it again.
  write_bytes(dir / "folders.json", "[]");
  EXPECT_FALSE(ensure_folders_file(dir.path()).value());
  EXPECT_EQ(read_bytes(dir / "folders.json"), "[]");
}

TEST(Folders, IdsFromTheFileAreUntrusted) {
  TempDir dir;
  // A bad id does not make the whole list unreadable, and the good entry beside it stays usable.
  // The check comes at the point where an id would become part of a path.
  write_bytes(dir / "folders.json", R"([{"id":"../x","name":"n","color":"c","createdAt":1},)"
                                    R"({"id":"default","name":"n","color":"c","createdAt":2}])");
  auto list = read_folders_file(dir / "folders.json");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "../x");                                // loaded as it stands...
  EXPECT_EQ(folder_dir_of(dir.path(), (*list)[0]), std::nullopt);  // ...never made a path
  EXPECT_EQ(folder_dir_of(dir.path(), (*list)[1]), dir / "boards" / "default");
}

TEST(BoardMediaUrl, Table) {
  const BoardMediaRef ref{"default", MediaKind::images, "9xq2"};
  // The URL is cut at the first ? or #, then the rest must match exactly, letter case included. A
  // media id of 64 characters is accepted and one of 65 is not. Percent escapes are not decoded,
  // and a URL with a host or a trailing slash gives no reference.
  const std::pair<std::string, std::optional<BoardMediaRef>> cases[] = {
      {"/media/folders/default/images/9xq2", ref},
      {"/media/folders/default/images/9xq2?v=2", ref},
      {"/media/folders/default/images/9xq2#top", ref},
      {"/media/folders/default/images/9xq2#a?b", ref},
      {"/media/folders/k3j9x0a1b2/videos/abc",
       BoardMediaRef{"k3j9x0a1b2", MediaKind::videos, "abc"}},
      {"/media/folders/default/files/abc", BoardMediaRef{"default", MediaKind::files, "abc"}},
      {"/media/folders/default/images/9xq2/", std::nullopt},
      {"/media/folders/default/image/9xq2", std::nullopt},
      {"/media/folders/default/Images/9xq2", std::nullopt},
      {"/media/folders/default/images/9XQ2", std::nullopt},
      {"/media/folders/default/images", std::nullopt},
      {"/media/folders/default/images/" + std::string(65, 'a'), std::nullopt},
      {"/media/folders/default/images/" + std::string(64, 'a'),
       BoardMediaRef{"default", MediaKind::images, std::string(64, 'a')}},
      {"http://host:3883/media/folders/default/images/9xq2", std::nullopt},
      {"/media/index/images/9xq2", std::nullopt},
      {"/media/folders/../images/9xq2", std::nullopt},
      {"/media/folders/def%61ult/images/9xq2", std::nullopt},
      {"/media/folders//images/9xq2", std::nullopt},
      {"/Media/folders/default/images/9xq2", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(parse_board_media_url(url), want) << url;
}

}  // namespace
}  // namespace vardel
