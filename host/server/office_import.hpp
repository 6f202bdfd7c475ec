// Copying an office in for the service to serve. The source is never changed (apart from its
// office.lock), and an office already at the target is renamed aside, never deleted.
//
// Run as root (the usual case: `sudo vardel serve office import`), every walk goes through
// directory handles opened without following symbolic links, and the copy is made in a staging
// directory of mode 0700 that only root can enter until the whole tree has been handed to the
// owner of the target's parent, children before parents. So neither the desktop user (who owns
// the source) nor the service account (which owns the target's parent) can swap a link in and
// make root read or hand over a file outside the office.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/result.hpp"
#include "server/server.hpp"

namespace vardel::server {

struct ImportReport {
  std::optional<std::filesystem::path> set_aside;  // where the office that was there went
};

// The whole import but its report on standard output: checks, locks, copy, owner, the move
// into place. `as_root` hands the copy to the owner of the target's parent directory.
ServerResult<ImportReport> import_office(const std::filesystem::path& source,
                                         const std::filesystem::path& target, bool replace,
                                         bool as_root);

// `parent` / (`name` + `suffix`).
std::filesystem::path sibling_path(const std::filesystem::path& parent, std::string_view name,
                                   std::string_view suffix);

// Makes `staging` (mode 0700; it must not exist) and copies into it the source's office.json,
// folders.json, boards and index, whichever exist. Symbolic links, devices, pipes and sockets
// are skipped; files keep their permission bits (without set-id and sticky bits) and
// modification times.
Result<void> copy_office_tree(const std::filesystem::path& source,
                              const std::filesystem::path& staging);

// Gives `path` and everything below it to `uid`:`gid`, children before parents, never following
// a symbolic link.
Result<void> chown_tree(const std::filesystem::path& path, uid_t uid, gid_t gid);

// Gives the entry `name` of `dir` (not following a link) to the owner of `dir`.
Result<void> give_to_directory_owner(const std::filesystem::path& dir, std::string_view name);

}  // namespace vardel::server
