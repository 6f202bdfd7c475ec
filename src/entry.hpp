// The process entry's own steps: choosing the mode and the environment adjustment for the
// desktop's web view on machines with an NVIDIA GPU.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vardel {

enum class Mode { desktop, server };

// Server mode exactly when the first argument after the program path is the five bytes
// "serve"; `args` are the process's arguments, the program path first.
Mode choose_mode(const std::vector<std::string>& args);

// True when an NVIDIA GPU shows under `root`: the driver's /proc entry, the kernel modules, or
// a DRM device whose vendor file reads 0x10de. Every file-system error counts as no.
bool nvidia_gpu_present(const std::filesystem::path& root = "/");

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 when the variable is absent and an NVIDIA GPU is
// present. Must run before any other thread exists.
void nvidia_dmabuf_workaround(const std::filesystem::path& root = "/");

}  // namespace vardel
