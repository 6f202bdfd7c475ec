// Where the front end that the host serves to the network is installed.
#pragma once

#include <filesystem>
#include <optional>

namespace vardel::desktop {

inline constexpr const char* kWebRootName = "vardel-web";

// `<exe dir>/../lib/Vardel`, when the executable can be named.
std::optional<std::filesystem::path> resource_dir(const std::optional<std::filesystem::path>& exe);
// The running executable, from /proc/self/exe.
std::optional<std::filesystem::path> current_executable();

// First that exists (metadata readable, symbolic links followed): the resource directory's
// `vardel-web`, the executable's directory's, its parent's. Then, in a development build only,
// the unchecked "../.output/public"; a release build instead names the executable's own
// `vardel-web` (missing: the host serves nothing), never an unchecked relative directory that it
// would publish to the network.
std::filesystem::path find_web_root(const std::optional<std::filesystem::path>& resources,
                                    const std::optional<std::filesystem::path>& exe,
                                    bool development_build);
// The same for this process.
std::filesystem::path find_web_root();

}  // namespace vardel::desktop
