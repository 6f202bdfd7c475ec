// Board and index documents made by the real yjs (fixtures/make_fixtures.mjs), rendered and
// compared byte for byte with the committed goldens. VARDEL_UPDATE_GOLDENS=1 rewrites them.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "backup/export.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;

const fs::path kFixtures = VARDEL_BACKUP_FIXTURES;
constexpr std::string_view kFixedTime = "2025-01-02T03:04:05.678Z";

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void check_golden(const std::string& name, const std::string& actual) {
  fs::path path = kFixtures / name;
  if (std::getenv("VARDEL_UPDATE_GOLDENS")) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::string expected((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(actual, expected) << name;
}

BoardExport board() {
  Folder folder{"f1f1f1f1f1", "Open Day", "#f5d76e", 1714555800000, false, false};
  auto b = decode_board(ExportOffice{"o1o1o1o1o1", "Riverside"}, folder, read_bytes(kFixtures / "board.bin"));
  EXPECT_TRUE(b) << b.error();
  b->exported_at = std::string(kFixedTime);
  b->media_files["i1"] = "ab12cd34ef.jpg";  // as the backup run finds it on disk
  return *b;
}

TEST(ExportGoldens, BoardMarkdown) { check_golden("board.md", render_board_markdown(board())); }

TEST(ExportGoldens, BoardJson) {
  auto text = export_json_text(render_board_json(board()));
  ASSERT_TRUE(text);
  check_golden("board.json", *text);
}

TEST(ExportGoldens, IndexMarkdownAndJson) {
  auto cards = decode_index(read_bytes(kFixtures / "index.bin"));
  ASSERT_TRUE(cards) << cards.error();
  ExportOffice office{"o1o1o1o1o1", "Riverside"};
  std::string md = render_index_markdown(office, *cards, {{"c2", "p1p1p1p1p1.png"}});
  // The export line carries the moment of rendering; pin it for the comparison.
  auto at = md.find("_Exported ") + 10;
  md.replace(at, 24, kFixedTime);
  check_golden("index.md", md);
  auto json = export_json_text(index_json_document(office, *cards, 0));
  ASSERT_TRUE(json);
  check_golden("index.json", *json);
}

}  // namespace
}  // namespace vardel
