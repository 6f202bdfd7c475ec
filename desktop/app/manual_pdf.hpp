// `save_manual_pdf`: a copy of the installed manual's PDF where the person chose to save it.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/commands.hpp"

namespace vardel::desktop {

// True for one path component of at least 4 bytes ending with ".pdf" (lower case).
bool is_manual_file_name(std::string_view name);

// Copies `<web root>/manual/<fileName>` to `destination` (bytes and permission bits, replacing a
// file there whole, see copy_out.hpp). Answers null, "Not a manual file name." (nothing written)
// or "Cannot write {destination}: {error}". Runs on the calling thread.
CommandOutcome save_manual_pdf(const std::filesystem::path& web_root, const nlohmann::ordered_json& args);

}  // namespace vardel::desktop
