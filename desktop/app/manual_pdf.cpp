#include "app/manual_pdf.hpp"

#include <system_error>

#include <fmt/format.h>

namespace vardel::desktop {

bool is_manual_file_name(std::string_view name) {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".pdf") return false;
  if (name.find('/') != std::string_view::npos) return false;
  return name != "." && name != "..";
}

CommandOutcome save_manual_pdf(const std::filesystem::path& web_root, const nlohmann::ordered_json& args) {
  const auto& name = args.at("fileName").get_ref<const std::string&>();
  const auto& destination = args.at("destination").get_ref<const std::string&>();
  if (!is_manual_file_name(name)) return tl::unexpected(std::string("Not a manual file name."));
  std::error_code ec;
  std::filesystem::copy_file(web_root / "manual" / name, destination,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return tl::unexpected(fmt::format("Cannot write {}: {}", destination, ec.message()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace vardel::desktop
