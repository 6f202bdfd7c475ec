/*
 * Checks and applies small changes to one office. The cabinet, shade and name commands clean their
 * value and hand it to `edit_office_manifest`, which finds the directory by id in the register,
 * rewrites the manifest file and then repeats the change in memory if that office is open here.
 * The file comes first, so a failed write never reaches the live manifest. Forgetting goes another
 * way: it refuses the open office and otherwise changes the register alone.
 */
#include "app/office_edits.hpp"

#include <algorithm>
#include <array>

#include "office/fsx.hpp"
#include "office/office.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime/runtime.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;

enum class ManifestField { name, shade, cabinet };

// Runs on the file's manifest and again on the live one, so both get the same change. An absent
// value clears the shade or cabinet; for the name it would give an empty string, but
// `rename_office` passes a value every time.
void set_field(OfficeManifest& m, ManifestField field, const std::optional<std::string>& value) {
  switch (field) {
    case ManifestField::name:
      m.name = value.value_or(std::string());
      break;
    case ManifestField::shade:
      m.shade = value;
      break;
    case ManifestField::cabinet:
      m.cabinet = value;
      break;
  }
}

// "  steel " becomes "steel", while "   " becomes none, the same as no value at all.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(trim_white_space(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

// Finds the office through the register, rewrites its `office.json` with the one field changed
// and mirrors the change into the live manifest when that office is open here. `value` is
// already checked and cleaned.
boost::asio::awaitable<CommandOutcome> edit_office_manifest(ServerState& state, std::string id, ManifestField field,
                                                            std::optional<std::string> value) {
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(std::string(kHostNotStarted));
  // The job owns copies of all it uses, since it runs on another thread while the coroutine is
  // suspended; `value` and `id` are needed again afterwards.
  auto job = [file = paths->register_file, id, field, value]() -> Result<void, std::string> {
    const OfficeRegister reg = load_office_register(file);
    auto entry = std::find_if(reg.offices.begin(), reg.offices.end(), [&](const OfficeEntry& e) { return e.id == id; });
    if (entry == reg.offices.end()) return tl::unexpected(format_office_error(OfficeError{OfficeError::NotInRegister{}}));
    // The callback sets one field of the manifest it is handed, rather than putting back a copy
    // read earlier, so the other fields keep what they hold at that moment.
    auto written = update_office_manifest(entry->path, [&](OfficeManifest& m) { set_field(m, field, value); });
    if (written) return {};
    // A failed read or write names the file and the system's reason; the other kinds have their
    // own general text.
    if (written.error().is<OfficeError::Io>()) {
      return tl::unexpected("Cannot write office.json: " + written.error().as<OfficeError::Io>().error.text());
    }
    return tl::unexpected(format_office_error(written.error()));
  };
  auto ran = co_await runtime::spawn_blocking(job);
  if (!ran) co_return tl::unexpected(ran.error().text());
  if (!*ran) co_return tl::unexpected(ran->error());
  {
    // Which office is open is asked only now, because a switch may have come in while the file was
    // being written. If another office is open, the file alone has changed and the next opening
    // reads it from there.
    auto open = co_await state.office.read();
    if (*open && (*open)->office.id == id) {
      LiveManifest live = (*open)->office.manifest;  // shares the host's manifest
      live.update([&](OfficeManifest& m) { set_field(m, field, value); });
    }
  }
  // Returns the value as stored, which can differ from what was typed; null tells the page that
  // the field was cleared.
  co_return value ? json(*value) : json(nullptr);
}

}  // namespace

// Three outcomes: a pattern word, an empty optional that clears the field, or a refusal. The match
// is exact after trimming, so " steel " is stored as "steel" and "Steel" is refused.
Result<std::optional<std::string>, std::string> checked_cabinet(const std::optional<std::string>& value) {
  auto word = trimmed_or_none(value);
  if (!word) return std::optional<std::string>();
  constexpr std::array<std::string_view, 3> kPatterns{"catalog", "steel", "shelf"};
  if (std::find(kPatterns.begin(), kPatterns.end(), *word) == kPatterns.end()) {
    return tl::unexpected(std::string("A cabinet pattern is catalog, steel or shelf."));
  }
  return word;
}

Result<std::optional<std::string>, std::string> checked_shade(const std::optional<std::string>& value) {
  auto word = trimmed_or_none(value);
  if (!word) return std::optional<std::string>();
  // Tests byte by byte, so digits, inner spaces and accented letters are refused: "slate" passes,
  // "slate2" does not. A word of exactly 32 letters still fits.
  const bool lowercase = std::all_of(word->begin(), word->end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!lowercase || word->size() > kShadeMaxBytes) return tl::unexpected(std::string("A shade is a short lowercase name."));
  return word;
}

boost::asio::awaitable<CommandOutcome> forget_office(ServerState& state, std::string id) {
  {
    // The scope gives the read lock back before the register is touched on the blocking pool.
    auto open = co_await state.office.read();
    if (*open && (*open)->office.id == id) {
      co_return tl::unexpected(std::string("Close this office before taking it off the list."));
    }
  }
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(std::string(kHostNotStarted));
  // Under the process's register lock, so a switch recording its office at the same moment is
  // neither lost nor brings the forgotten entry back.
  auto job = [file = paths->register_file, id] {
    // Both changes belong to one update, so `last_opened_id` does not go on naming an entry that
    // was just removed. An id nobody has removes nothing and is not an error.
    return update_office_register(file, [&](OfficeRegister& reg) {
      std::erase_if(reg.offices, [&](const OfficeEntry& e) { return e.id == id; });
      if (reg.last_opened_id == id) reg.last_opened_id.reset();
    });
  };
  auto ran = co_await runtime::spawn_blocking(job);
  if (!ran) co_return tl::unexpected(ran.error().text());
  if (!*ran) co_return tl::unexpected(ran->error());
  co_return json(nullptr);
}

boost::asio::awaitable<CommandOutcome> set_office_cabinet(ServerState& state, std::string id,
                                                          std::optional<std::string> cabinet) {
  auto value = checked_cabinet(cabinet);
  if (!value) co_return tl::unexpected(value.error());
  co_return co_await edit_office_manifest(state, std::move(id), ManifestField::cabinet, std::move(*value));
}

boost::asio::awaitable<CommandOutcome> set_office_shade(ServerState& state, std::string id,
                                                        std::optional<std::string> shade) {
  auto value = checked_shade(shade);
  if (!value) co_return tl::unexpected(value.error());
  co_return co_await edit_office_manifest(state, std::move(id), ManifestField::shade, std::move(*value));
}

// There is no refusal step: whatever `clean_office_name` returns is stored. Only the name in the
// manifest changes; the directory keeps its own.
boost::asio::awaitable<CommandOutcome> rename_office(ServerState& state, std::string id, std::string name) {
  std::optional<std::string> cleaned = clean_office_name(name);
  co_return co_await edit_office_manifest(state, std::move(id), ManifestField::name, std::move(cleaned));
}

}  // namespace vardel::desktop
