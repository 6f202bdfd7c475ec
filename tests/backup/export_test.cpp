/*
 * Pins the exact text that exports produce: a board and the index as Markdown and JSON, and the
 * directory names of a backup. Some board tests build a live document, encode it as an update and
 * decode that again; others fill a BoardExport by hand where only the rendering matters. The
 * export time changes from run to run, so tests cut its line out of the Markdown or splice the
 * decoded exported_at into the expected text. The remaining tests call the small rules behind the
 * exports directly.
 */
#include "backup/export.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vardel {
namespace {

const ExportOffice kOffice{"o1o1o1o1o1", "Riverside"};

Folder folder(std::string id, std::string name, std::uint64_t created = 0) {
  Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.color = "#aabbcc";
  f.created_at = created;
  return f;
}

// Goes through the encoded update, the form that decode_board takes, so a test also covers the
// reading of stored bytes. The folder is fixed, which is why the expected headings say "Open Day".
BoardExport decode(ydoc::Doc& doc) {
  auto update = doc.full_state_v1();
  auto b = decode_board(kOffice, folder("k3f9m2p1qz", "Open Day"), update);
  EXPECT_TRUE(b) << b.error();
  return *b;
}

// Drops the export line, whose time changes from run to run.
std::string without_export_line(std::string md) {
  auto at = md.find("_Exported ");
  // Text without an export line comes back unchanged.
  if (at == std::string::npos) return md;
  auto end = md.find('\n', at);
  return md.erase(at, end - at + 2);  // the line and the blank line after it
}

// The last two inputs are one millisecond apart: the end of the year 9999 still has a form with a
// four-digit year, the next instant gives an empty string.
TEST(IsoTimestamp, WritesUtcToTheMillisecondAndNothingFromYear10000) {
  EXPECT_EQ(iso_timestamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_timestamp(1714555800123), "2024-05-01T09:30:00.123Z");
  EXPECT_EQ(iso_timestamp(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(iso_timestamp(253402300800000), "");
}

// Negative zero loses its sign, and NaN and infinity become null because JSON has no form for
// them. Bytes turn into an array of numbers, and map keys come out sorted whatever order they were
// given in.
TEST(DocumentValues, NumbersBecomeIntegersWhenWhole) {
  EXPECT_EQ(any_to_json(ydoc::Any(12.0)).dump(), "12");
  EXPECT_EQ(any_to_json(ydoc::Any(-0.0)).dump(), "0");
  EXPECT_EQ(any_to_json(ydoc::Any(0.5)).dump(), "0.5");
  EXPECT_EQ(any_to_json(ydoc::Any(std::nan(""))).dump(), "null");
  EXPECT_EQ(any_to_json(ydoc::Any(INFINITY)).dump(), "null");
  // Whole, but beyond the signed 64-bit limit of about 9.2e18, so it stays a floating-point
  // number.
  EXPECT_EQ(any_to_json(ydoc::Any(1e19)).dump(), "1e+19");
  EXPECT_EQ(any_to_json(ydoc::Any(ydoc::BigInt{-5})).dump(), "-5");
  EXPECT_EQ(any_to_json(ydoc::Any(std::vector<std::uint8_t>{1, 255})).dump(), "[1,255]");
  EXPECT_EQ(any_to_json(ydoc::Any(ydoc::AnyMap{{"b", 1}, {"a", ydoc::Null{}}})).dump(), R"({"a":null,"b":1})");
}

// Neither case nor surrounding blanks are forgiven, and the error repeats the input unchanged.
TEST(ExportFormat, OnlyTheExactWordsCount) {
  EXPECT_EQ(parse_export_format("md"), ExportFormat::markdown);
  EXPECT_EQ(parse_export_format("markdown"), ExportFormat::markdown);
  EXPECT_EQ(parse_export_format("json"), ExportFormat::json);
  for (std::string bad : {"Markdown", "JSON", "MD", " md", "md ", ""})
    EXPECT_EQ(parse_export_format(bad).error(), "unknown export format: " + bad);
}

// No bytes at all means a board nobody has written to yet, not an error; it differs from the junk
// bytes of the next test.
TEST(DecodeBoard, AnEmptyUpdateIsAnEmptyBoard) {
  auto b = decode_board(kOffice, folder("f1", "Empty", 0), {});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->objects.empty() && b->z_order.empty() && b->connections.empty());
  EXPECT_EQ(b->created_at, "1970-01-01T00:00:00.000Z");
  // The time itself cannot be foreseen, so only the length of the form 1970-01-01T00:00:00.000Z is
  // checked.
  EXPECT_EQ(b->exported_at.size(), 24u);
  EXPECT_EQ(without_export_line(render_board_markdown(*b)), "# Empty\n\n");
}

TEST(DecodeBoard, RefusesBytesThatAreNoUpdate) {
  std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF};
  auto b = decode_board(kOffice, folder("f1", "x"), junk);
  ASSERT_FALSE(b);
  // Only the prefix is fixed; what follows it is the decoder's own message.
  EXPECT_EQ(b.error().rfind("Invalid CRDT update bytes: ", 0), 0u) << b.error();
}

TEST(DecodeBoard, KeysBecomeIdsAndTheStackingOrderKeepsLastPlaces) {
  ydoc::Doc doc(1);
  auto objects = doc.map("objects");
  auto rec = objects.set_map("a");
  rec.set("type", "label");
  // The key in the objects map wins over an id stored inside the record, so the result must say
  // "a" and not "other".
  rec.set("id", "other");
  rec.set("x", 12.0);
  auto z = doc.array("zOrder");
  // A repeated id keeps its last place and a value that is not a string is dropped: a, b, a, c, 7
  // becomes b, a, c.
  ASSERT_TRUE(z.insert(0, {"a", "b", "a", "c", 7.0}));
  auto b = decode(doc);
  ASSERT_EQ(b.objects.size(), 1u);
  EXPECT_EQ(b.objects[0].dump(), R"({"id":"a","type":"label","x":12})");
  EXPECT_EQ(b.z_order, (std::vector<std::string>{"b", "a", "c"}));
}

// Returns the new paragraph so that a caller can add to it. The text becomes child 0, so a
// following break goes in at 1; with empty text the paragraph has no child at all.
ydoc::XmlElementRef paragraph(ydoc::XmlFragmentRef parent, std::size_t at, std::string_view text) {
  auto p = *parent.insert_element(at, "paragraph");
  if (!text.empty()) (void)p.insert_text(0)->insert(0, text);
  return p;
}

TEST(RichText, BlocksListsRulesAndBreaks) {
  ydoc::Doc doc(1);
  auto note = doc.xml_fragment("note:n1");
  paragraph(note, 0, "Hello");
  auto list = *note.insert_element(1, "orderedList");
  // Numbering goes on from the attribute, so the two items are marked 3 and 4.
  list.set_attribute("start", 3.0);
  paragraph(*list.insert_element(0, "listItem"), 0, "x");
  paragraph(*list.insert_element(1, "listItem"), 0, "y");
  (void)note.insert_element(2, "horizontalRule");
  auto last = paragraph(note, 3, "one");
  (void)last.insert_element(1, "hardBreak");
  (void)last.insert_text(2)->insert(0, "two");
  // A hard break is written as two spaces before the newline, the Markdown form of a line break
  // inside a paragraph.
  EXPECT_EQ(render_rich_text(note), "Hello\n\n3. x\n4. y\n\n---\n\none  \ntwo");
}

// Later blocks of an item are indented by the width of its marker: two columns under "- ", three
// under "9. " and four under "10. ".
TEST(RichText, NestedListsIndentByTheMarkerAndTenItemsWiden) {
  ydoc::Doc doc(1);
  auto note = doc.xml_fragment("note:n1");
  auto bullets = *note.insert_element(0, "bulletList");
  auto first = *bullets.insert_element(0, "listItem");
  paragraph(first, 0, "a");
  auto inner = *first.insert_element(1, "bulletList");
  paragraph(*inner.insert_element(0, "listItem"), 0, "b");
  paragraph(*bullets.insert_element(1, "listItem"), 0, "c");
  // A blank line separates the nested list from the paragraph above it, but none comes before the
  // next item of the outer list.
  EXPECT_EQ(render_rich_text(note), "- a\n\n  - b\n- c");

  auto ordered = *note.insert_element(1, "orderedList");
  // Ten items are the fewest that, counted from 1, reach a marker with two digits.
  for (int i = 0; i < 10; ++i) {
    auto item = *ordered.insert_element(static_cast<std::size_t>(i), "listItem");
    paragraph(item, 0, "p");
    paragraph(item, 1, "q");
  }
  std::string md = render_rich_text(note);
  EXPECT_NE(md.find("9. p\n\n   q\n10. p\n\n    q"), std::string::npos) << md;
}

TEST(RichText, StartAttributeRulesAndWhiteParagraphs) {
  struct Case {
    std::optional<ydoc::Any> start;
    std::string first_marker;
  };
  // Without the attribute counting starts at 1, and a string such as "3" is treated as absent.
  // Numbers are cut to a whole part and never fall below zero: 2.9 gives 2 and -2 gives 0, while a
  // plain 0 is kept.
  const std::vector<Case> cases = {{std::nullopt, "1. "}, {ydoc::Any(0.0), "0. "},
                                   {ydoc::Any("3"), "1. "}, {ydoc::Any(-2.0), "0. "},
                                   {ydoc::Any(2.9), "2. "}};
  for (const auto& c : cases) {
    ydoc::Doc doc(1);
    auto note = doc.xml_fragment("note:n");
    auto list = *note.insert_element(0, "orderedList");
    if (c.start) list.set_attribute("start", *c.start);
    paragraph(*list.insert_element(0, "listItem"), 0, "x");
    EXPECT_EQ(render_rich_text(note), c.first_marker + "x");
  }
  ydoc::Doc doc(1);
  auto note = doc.xml_fragment("note:n");
  paragraph(note, 0, "a");
  // A paragraph of blanks alone vanishes together with its separator, so "a" and "b" stand one
  // blank line apart.
  paragraph(note, 1, " \t ");
  paragraph(note, 2, "b");
  auto tail = paragraph(note, 3, "end");
  (void)tail.insert_element(1, "hardBreak");
  EXPECT_EQ(render_rich_text(note), "a\n\nb\n\nend");
}

TEST(BoardMarkdown, TheOpenDayExample) {
  ydoc::Doc doc(1);
  auto objects = doc.map("objects");
  auto label = objects.set_map("l1");
  label.set("type", "label");
  label.set("content", "Agenda");
  auto todo = objects.set_map("t1");
  todo.set("type", "todo");
  todo.set("heading", "Jobs");
  // The creation times run against the key order: item:b was made first and must be listed first,
  // though item:a sorts before it.
  auto i1 = todo.set_map("item:b");
  i1.set("text", "Book hall");
  i1.set("done", true);
  i1.set("createdAt", 1.0);
  auto i2 = todo.set_map("item:a");
  i2.set("text", "Print flyers");
  // This item has no "done" value, which renders as an open box.
  i2.set("createdAt", 2.0);
  auto thread = doc.map("connections").set_map("c1");
  thread.set("sourceObjectId", "l1");
  thread.set("targetObjectId", "t1");
  ASSERT_TRUE(doc.array("zOrder").insert(0, {"l1", "t1"}));
  auto b = decode(doc);
  EXPECT_EQ(without_export_line(render_board_markdown(b)),
            "# Open Day\n\n"
            "## Agenda\n\n"
            "### Jobs\n\n- [x] Book hall\n- [ ] Print flyers\n\n"
            "\n## Connections\n\n- `l1` \u2192 `t1`\n");
  // The comparison above removed the export line, so its wording is checked here on its own.
  EXPECT_NE(render_board_markdown(b).find("_Exported " + b.exported_at +
                                          " from the Riverside office, folder id `k3f9m2p1qz`._\n\n"),
            std::string::npos);
}

ExportJson record(const char* json) { return ExportJson::parse(json); }

// Renders a board that holds this one record. With an empty board name the heading is "# " and two
// newlines, the four characters cut off at the end.
std::string section(const ExportJson& rec, std::map<std::string, std::string> media = {}) {
  BoardExport b;
  b.objects.push_back(rec);
  b.media_files = std::move(media);
  return without_export_line(render_board_markdown(b)).substr(4);  // drop "# \n\n"
}

// A picture without an entry in the media map is reported as missing, while a document's link is
// built from its stored path, with the extension taken from the file name in lower case: ab12 with
// "Booking.PDF" gives ab12.pdf. A size that is not whole shows as 0 bytes, and an unknown kind of
// record renders as nothing.
TEST(BoardMarkdown, RecordKinds) {
  // One row holds a record as JSON, the media file names by record id, and the exact Markdown
  // expected.
  struct Case {
    const char* json;
    std::map<std::string, std::string> media;
    std::string expected;
  };
  // In the poll, the option 5 is no string and is dropped before votes are counted, so index 1
  // means "c". The "vote:u" entry replaces u's older vote for 0; its repeated 1 counts once, and
  // 7, -1 and 1.5 count for nothing. With w's votes for 0 and 1 that makes 1 and 2. In the sign-up
  // sheet, the blank name and the claim on the unknown slot are ignored, and Cy, third for two
  // places, goes to the reserve. Places of 30, 2.5 and 0 show as 24, 3 and 1.
  const std::vector<Case> cases = {
      {R"({"id":"i","type":"image","caption":"  "})", {{"i", "ab.jpg"}}, "![  ](media/ab.jpg)\n\n_  _\n\n"},
      {R"({"id":"i","type":"image"})", {}, "(missing media)\n\n"},
      {R"({"id":"v","type":"video","caption":"Walk"})", {{"v", "cd.mp4"}},
       "[Video: Walk](media/cd.mp4)\n\n_Walk_\n\n"},
      {R"({"id":"p","type":"pinMap","pin:1":"x","pin:2":{}})", {{"p", "m.png"}},
       "### Map\n\n![Map](media/m.png)\n\n_1 pin_\n\n"},
      {R"({"id":"d","type":"document","filePath":"/media/folders/f1/files/ab12","fileName":"Booking.PDF","size":2048})",
       {}, "### Booking.PDF\n\n- File: [Booking.PDF](media/ab12.pdf), 2048 bytes\n\n"},
      {R"({"id":"d","type":"document","filePath":"/media/folders/f1/files/ab12","size":1.5})", {},
       "### Document\n\n- File: [ab12](media/ab12), 0 bytes\n\n"},
      {R"({"id":"e","type":"event","time":"10:00","repeat":"weekly","eventType":"open"})", {},
       "### Event\n\n- Kind: Deadline\n- When: (no date) at 10:00, every week\n\n"},
      {R"({"id":"e","type":"event","eventType":"Meeting","date":"2024-05-01","content":" Bring tea "})", {},
       "### Event\n\n- Kind: Gathering\n- When: 2024-05-01\n\nBring tea\n\n"},
      {R"({"id":"q","type":"poll","options":["a|b",5,"c"],"votes":[{"clientId":"u","selectedOptions":[0]}],"vote:u":{"selectedOptions":[1,1,7,-1,1.5]},"vote:w":{"selectedOptions":[0,1]}})",
       {}, "### Poll\n\n| Option | Votes |\n|---|---|\n| a\\|b | 1 |\n| c | 2 |\n\n"},
      {R"({"id":"s","type":"signup","slot:a":{"label":"Setup","when":"9am","places":2,"createdAt":1},"claim:1":{"slotId":"a","name":"Ann","at":1},"claim:2":{"slotId":"a","name":"Bo","at":2},"claim:3":{"slotId":"a","name":"  ","at":3},"claim:4":{"slotId":"a","name":"Cy","at":4},"claim:5":{"slotId":"zz","name":"Di","at":5}})",
       {}, "### Sign-up sheet\n\n**Setup** (9am), 2 of 2\n\n1. Ann\n2. Bo\n- Reserve: Cy\n\n"},
      {R"({"id":"s","type":"signup","slot:a":{"label":"A","places":30},"slot:b":{"label":"B","places":2.5},"slot:c":{"label":"C","places":0}})",
       {}, "### Sign-up sheet\n\n**A**, 0 of 24\n\n\n**B**, 0 of 3\n\n\n**C**, 0 of 1\n\n\n"},
      {R"({"id":"k","type":"contactCard","name":" Ann ","role":"Chair"})", {}, "### Ann\n\n- Role: Chair\n\n"},
      {R"({"id":"f","type":"folder","name":" Minutes"})", {}, "- Folder reference: ** Minutes**\n\n"},
      {R"({"id":"t","type":"text","heading":"Plan","content":"  indented\n\nmore"})", {},
       "### Plan\n\n  indented\n\nmore\n\n"},
      {R"({"id":"x","type":"folderLink","name":"Elsewhere"})", {}, ""},
      {R"({"id":"y","type":"label"})", {}, "## \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(section(record(c.json), c.media), c.expected) << c.json;
}

TEST(BoardMarkdown, OrderAndThreads) {
  BoardExport b;
  b.board_name = "B";
  b.objects = {record(R"({"id":"a","type":"label","content":"A"})"),
               record(R"({"id":"b","type":"label","content":"B"})"),
               record(R"({"id":"c","type":"label","content":"C"})")};
  // The order decides first: c, then a, with the unknown "zz" skipped. The object b, which the
  // order does not name, follows at the end and is not lost.
  b.z_order = {"c", "zz", "a"};
  // A connection is never dropped: a missing end prints as a question mark, and a value that is no
  // object has both ends missing.
  b.connections = {record(R"({"sourceObjectId":"a"})"), record("5")};
  EXPECT_EQ(without_export_line(render_board_markdown(b)),
            "# B\n\n## C\n\n## A\n\n## B\n\n\n## Connections\n\n- `a` \u2192 `?`\n- `?` \u2192 `?`\n");
}

TEST(BoardMarkdown, ARichTextPresentButEmptyWinsOverContent) {
  BoardExport b;
  b.objects = {record(R"({"id":"t","type":"text","heading":"H","content":"<paragraph></paragraph>"})")};
  // The presence of the key is what counts. An empty string here means the rich text was cleared,
  // so the older "content" must not come back.
  b.rich_text["t"] = "";
  EXPECT_EQ(without_export_line(render_board_markdown(b)), "# \n\n### H\n\n");
}

// Keys are in alphabetical order with an indent of two spaces and no newline at the end.
// "updatedAt" and "timestamp" both hold the export time. The version text is spelled out here and
// in the empty index test, so a change of it touches both.
TEST(BoardJson, TheEmptyBoardHasEighteenLines) {
  auto b = decode_board(kOffice, folder("f1", "Empty"), {});
  ASSERT_TRUE(b);
  auto text = export_json_text(render_board_json(*b));
  ASSERT_TRUE(text);
  std::string expected = "{\n"
                         "  \"appVersion\": \"1.7.1\",\n"
                         "  \"board\": {\n"
                         "    \"color\": \"#aabbcc\",\n"
                         "    \"createdAt\": \"1970-01-01T00:00:00.000Z\",\n"
                         "    \"id\": \"f1\",\n"
                         "    \"name\": \"Empty\",\n"
                         "    \"updatedAt\": \"" + b->exported_at + "\"\n"
                         "  },\n"
                         "  \"connections\": [],\n"
                         "  \"objects\": [],\n"
                         "  \"office\": {\n"
                         "    \"id\": \"o1o1o1o1o1\",\n"
                         "    \"name\": \"Riverside\"\n"
                         "  },\n"
                         "  \"orderedObjectIds\": [],\n"
                         "  \"timestamp\": \"" + b->exported_at + "\"\n"
                         "}";
  EXPECT_EQ(*text, expected);
}

TEST(BoardJson, RecordsKeepEveryMemberInKeyOrderWithMinimalEscapes) {
  BoardExport b;
  b.objects = {record("{\"type\":\"text\",\"id\":\"t\",\"x\":1,\"content\":\"a\\n\\\"\u00e9\\u0001\"}")};
  auto text = *export_json_text(render_board_json(b));
  // The newline, the quote and the control character are escaped, the accented letter stays as it
  // is, and the members come out sorted although the record gave "type" first.
  EXPECT_NE(text.find("\"content\": \"a\\n\\\"\u00e9\\u0001\",\n      \"id\": \"t\",\n      \"type\": \"text\",\n      \"x\": 1"),
            std::string::npos)
      << text;
}

// Names compare by the bytes of their lower-case form, blanks included: " bob" comes first because
// a space sorts before letters, and the accented "Émile" comes after "Zed". The two cards named
// Alice are equal in lower case, so the earlier creation time, 5 before 9, decides.
TEST(Index, CardsSortByLowerCaseNameThenCreationAndLinesByCreationThenId) {
  ydoc::Doc doc(1);
  auto cards = doc.map("cards");
  auto add = [&](const char* id, const char* name, double created) {
    auto c = cards.set_map(id);
    c.set("name", name);
    c.set("createdAt", created);
    return c;
  };
  add("e", "\xC3\x89mile", 1);
  add("a2", "alice", 5);
  add("a1", "Alice", 9);
  add("b", " bob", 1);
  auto z = add("z", "Zed", 1.5);
  // The prefix is doubled on purpose: both copies are stripped and the line's id is "x".
  auto l1 = z.set_map("line:line:x");
  l1.set("kind", "Phone");
  l1.set("value", " 555 ");
  l1.set("createdAt", 3.0);
  auto l2 = z.set_map("line:b");
  l2.set("kind", "email");
  l2.set("value", "z@example.org");
  auto l3 = z.set_map("line:a");
  l3.set("kind", "address");
  l3.set("value", "  ");
  z.set("photoPath", "/media/index/images/p1p1p1p1p1.jpg");
  z.set("role", "  ");
  auto list = decode_index(doc.full_state_v1());
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& c : *list) order.push_back(c["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a2", "a1", "z", "e"}));
  const auto& zed = (*list)[3];
  // The stored time 1.5 is not whole, so it reads as 0.
  EXPECT_EQ(zed["createdAt"], 0);
  ASSERT_EQ(zed["lines"].size(), 3u);
  // Lines a and b have no creation time and count as 0, so their ids decide between them; x,
  // created at 3, comes last.
  EXPECT_EQ(zed["lines"][0]["id"], "a");
  EXPECT_EQ(zed["lines"][1]["id"], "b");
  EXPECT_EQ(zed["lines"][2]["id"], "x");
  std::string md = render_index_markdown(kOffice, {zed}, {});
  // The blank address line and the blank role are left out. "Phone" with a capital is not a known
  // kind and becomes "Other", and the value 555 loses its surrounding spaces. The photograph is
  // missing because the media map is empty.
  EXPECT_EQ(md.substr(md.find("## ")), "## Zed\n- Email: z@example.org\n- Other: 555\n- Photograph: (missing media)\n\n");
  md = render_index_markdown(kOffice, {zed}, {{"z", "p1p1p1p1p1.jpg"}});
  EXPECT_NE(md.find("- Photograph: index-media/p1p1p1p1p1.jpg\n"), std::string::npos);
}

TEST(Index, AnEmptyIndexAndABareCard) {
  auto empty = decode_index({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::string md = render_index_markdown(kOffice, {}, {});
  // The 15 characters run up to the start of the export line; together with the ending below this
  // checks everything but the time.
  EXPECT_EQ(md.substr(0, 15), "# The index\n\n_E");
  EXPECT_TRUE(md.ends_with(" from the Riverside office._\n\n"));
  auto doc = index_json_document(kOffice, {}, 0);
  EXPECT_EQ(*export_json_text(doc),
            "{\n  \"appVersion\": \"1.7.1\",\n  \"cards\": [],\n  \"office\": {\n    \"id\": \"o1o1o1o1o1\",\n"
            "    \"name\": \"Riverside\"\n  },\n  \"timestamp\": \"1970-01-01T00:00:00.000Z\"\n}");
  ydoc::Doc d(1);
  // A card without a single field still decodes, with each text empty, both times 0 and no lines.
  d.map("cards").set_map("c");
  auto one = decode_index(d.full_state_v1());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].dump(),
            R"({"createdAt":0,"dept":"","id":"c","lines":[],"name":"","note":"","org":"","photoPath":"","role":"","updatedAt":0})");
  md = render_index_markdown(kOffice, *one, {});
  EXPECT_TRUE(md.ends_with("## (no name)\n\n"));
}

// A trailing slash and a "." step in the middle are ignored. Where no file name can be found, as
// for "a/..", "/" or ".", the input comes back whole.
TEST(RecordRules, PathFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c.pdf", "c.pdf"}, {"c.pdf", "c.pdf"}, {"a/b/", "b"}, {"a/./b", "b"},
      {"a/..", "a/.."},       {"", ""},           {"/", "/"},    {".", "."}};
  for (const auto& [in, out] : cases) EXPECT_EQ(path_file_name(in), out) << in;
}

TEST(RecordRules, EntriesAndTheirOrders) {
  auto rec = record(R"({"slot:":{"createdAt":1},"slot:a":"text","slot:b":{"createdAt":5.7},"slot:c":{}})");
  auto slots = prefixed_entries(rec, "slot:");
  // The text value under "slot:a" is no object and is skipped, but the bare key "slot:" counts,
  // with an empty id.
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].first, "");
  std::stable_sort(slots.begin(), slots.end(), compare_created);
  // After sorting, the slot without a creation time counts as 0 and moves ahead of the ones made
  // at 1 and 5.7.
  EXPECT_EQ(slots[0].first, "c");
  EXPECT_EQ(slots[1].first, "");
  // The same 5.7 is read in two ways: as a time it is cut to 5, as a whole number it is refused
  // and gives 0.
  EXPECT_EQ(json_time(*slots[2].second, "createdAt"), 5u);
  EXPECT_EQ(json_whole_number(*slots[2].second, "createdAt"), 0u);
  std::string m = "Meeting", e = "";
  EXPECT_EQ(normalize_event_type(&m), "gathering");
  EXPECT_EQ(normalize_event_type(&e), "gathering");
  EXPECT_EQ(normalize_event_type(nullptr), "gathering");
}

// Clashes are found without regard to case; the first folder keeps the plain name and a later one
// gets its id added. "INDEX.md" and "Index-Media" get theirs although no other folder has the
// name, since the backup's own index uses index.md and index-media.
TEST(BackupDirNames, ClashesGetTheIdAndLongNamesAreCut) {
  std::string long_name(64, 'n');
  std::vector<Folder> folders = {folder("aaaaaaaaaa", "Open Day", 1), folder("k3f9m2p1qz", "Open Day", 2),
                                 folder("m1m1m1m1m1", "Minutes", 3),  folder("m2m2m2m2m2", "MINUTES", 4),
                                 folder("i1i1i1i1i1", "INDEX.md", 5), folder("i2i2i2i2i2", "Index-Media", 6),
                                 folder("l1l1l1l1l1", long_name, 7),  folder("l2l2l2l2l2", long_name, 8),
                                 folder("s1s1s1s1s1", "   ", 9)};
  auto names = backup_dir_names(folders);
  EXPECT_EQ(names[0], "Open Day");
  EXPECT_EQ(names[1], "Open Day (k3f9m2p1qz)");
  EXPECT_EQ(names[2], "Minutes");
  EXPECT_EQ(names[3], "MINUTES (m2m2m2m2m2)");
  EXPECT_EQ(names[4], "INDEX.md (i1i1i1i1i1)");
  EXPECT_EQ(names[5], "Index-Media (i2i2i2i2i2)");
  // The suffix, a space and the id of ten characters in brackets, takes 13 characters, so the name
  // is cut to 51 to stay within 64.
  EXPECT_EQ(names[6], long_name);
  // A name of blanks alone cannot serve as a directory name, so the id stands in for it.
  EXPECT_EQ(names[7], std::string(51, 'n') + " (l2l2l2l2l2)");
  EXPECT_EQ(names[8], "s1s1s1s1s1");
}

TEST(BackupDirNames, ASecondClashStillGivesDistinctNames) {
  auto names = backup_dir_names({folder("f1", "A (f2)"), folder("f2", "A"), folder("f3", "a")});
  EXPECT_EQ(names[0], "A (f2)");
  EXPECT_EQ(names[1], "A");
  EXPECT_EQ(names[2], "a (f3)");
  // With the same id three times the id no longer tells the folders apart, so the third name gets
  // a counter inside the brackets.
  auto again = backup_dir_names({folder("f2", "A"), folder("f2", "A"), folder("f2", "A")});
  EXPECT_EQ(again[0], "A");
  EXPECT_EQ(again[1], "A (f2)");
  EXPECT_EQ(again[2], "A (f2 2)");
}

// A capital sigma at the end of a word lowers to its final form; mapping one character at a time
// would give the ordinary small sigma.
TEST(UnicodeLower, UsesTheFullMappingWithFinalSigma) {
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ -> ος
  EXPECT_EQ(unicode_lower("\xC3\x89mile"), "\xC3\xA9mile");
}

}  // namespace
}  // namespace vardel
