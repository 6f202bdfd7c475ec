// Built while the office library is not part of the tree.
#include "server/office_commands.hpp"

namespace vardel::server {
namespace {
// Gives the three commands one shared refusal, with exit status 1, so that none of them touches a
// file.
ServerError unavailable() {
  return ServerError{"This build of Vardel Server cannot open offices.", 1};
}
}  // namespace

// The signatures must match office_commands.hpp, so callers link unchanged; the parameters are
// unnamed because none is read.
ServerResult<void> office_info_command(const std::optional<std::filesystem::path>&) {
  return tl::unexpected(unavailable());
}
ServerResult<void> office_rename_command(const std::optional<std::filesystem::path>&,
                                         const std::string&) {
  return tl::unexpected(unavailable());
}
ServerResult<void> office_import_command(const std::optional<std::filesystem::path>&,
                                         const std::optional<std::filesystem::path>&, bool) {
  return tl::unexpected(unavailable());
}

}  // namespace vardel::server
