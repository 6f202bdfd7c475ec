/*
 * Checks the requested file name, then leaves the copying and its error sentences to copy_out.
 */
#include "app/manual_pdf.hpp"

#include "app/copy_out.hpp"

namespace vardel::desktop {

bool is_manual_file_name(std::string_view name) {
  // The length is tested first because size() - 4 would wrap around for a shorter name and make
  // substr throw. The bare name ".pdf" passes.
  if (name.size() < 4 || name.substr(name.size() - 4) != ".pdf") return false;
  if (name.find('/') != std::string_view::npos) return false;
  return name != "." && name != "..";
}

CommandOutcome save_manual_pdf(const std::filesystem::path& web_root, const nlohmann::ordered_json& args) {
  const auto& name = args.at("fileName").get_ref<const std::string&>();
  const auto& destination = args.at("destination").get_ref<const std::string&>();
  if (!is_manual_file_name(name)) return tl::unexpected(std::string("Not a manual file name."));
  auto copied = copy_out(web_root / "manual" / name, destination, CopyMode::source);
  if (!copied) return tl::unexpected(std::move(copied.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace vardel::desktop
