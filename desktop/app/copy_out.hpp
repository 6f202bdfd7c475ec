// Copying a file out of the program to a place the person chose in a save dialog.
//
// The copy is written beside the destination under a temporary name, synced, and renamed over
// it: the destination holds its old bytes or the whole new file, never part of one, and a failed
// copy leaves no temporary file behind. A destination that is a symbolic link is written through
// (the file it names is the one replaced), the way writing to that path would. A destination
// that is the source itself, by device and inode after links are followed (a symbolic or hard
// link to it included), is refused before anything is written.
//
// Blocking: asynchronous callers run it on the blocking pool. It keeps no state and takes no lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vardel::desktop {

// Whose permission bits the written file takes.
enum class CopyMode {
  source,       // the source's (a copy of an installed file)
  destination,  // an existing destination's; a new file gets 0666 less the umask
};

// Copies `source` to `destination` (the text as the page sent it). Fails with the sentence
// "Cannot write {destination}: {reason}", the reason being "not an absolute path", "that is the
// file being copied.", "not a regular file" (a source or an existing destination that is a
// FIFO, a device or a socket) or the system's error text of the failing step.
Result<void, std::string> copy_out(const std::filesystem::path& source, std::string_view destination, CopyMode mode);

}  // namespace vardel::desktop
