// Packs a built web directory into the program: `vardel_pack_web <web dir> <out.cpp> <out.bin>
// <depfile>`. Every file becomes one brotli stream in the blob (identical files share a stream);
// the generated source holds the sorted table, the script hashes and the blob itself through
// `.incbin`. The depfile names every packed file and directory, so a new build of the front end
// packs again.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/html_scripts.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  fs::path path;
  std::size_t body = 0;
};

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return static_cast<bool>(in) || in.eof();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Large files (the manual's PDF) get a faster setting; they are mostly images already.
std::string compress(const std::string& data) {
  int quality = data.size() > (1u << 20) ? 9 : 11;
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// A C++ string literal holding exactly these bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string depfile_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\\' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vardel_pack_web <web dir> <out.cpp> <out.bin> <depfile>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_cpp = argv[2], out_bin = argv[3], out_dep = argv[4];
  std::error_code ec;
  if (!fs::is_regular_file(root / "index.html", ec)) {
    std::cerr << "vardel_pack_web: " << root.string()
              << " holds no built front end (no index.html). Build it first: "
                 "cd web && npm ci && npm run build\n";
    return 1;
  }

  std::vector<File> files;
  std::vector<std::string> dirs{root.string()};
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) {
      dirs.push_back(it->path().string());
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::string key = "/" + it->path().lexically_relative(root).generic_string();
    files.push_back({std::move(key), it->path()});
  }
  if (ec) {
    std::cerr << "vardel_pack_web: cannot list " << root.string() << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  // Distinct contents, in the order first met.
  std::vector<std::string> contents;
  std::map<std::string, std::size_t> by_content;
  std::vector<std::string> script_hashes;
  std::vector<std::string> page_hashes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> page_ranges;
  for (auto& f : files) {
    std::string data;
    if (!read_file(f.path, data)) {
      std::cerr << "vardel_pack_web: cannot read " << f.path.string() << "\n";
      return 1;
    }
    if (ends_with(f.key, ".js")) script_hashes.push_back(vardel::desktop::sha256_source(data));
    auto first = static_cast<std::uint32_t>(page_hashes.size());
    if (ends_with(f.key, ".html")) {
      for (auto script : vardel::desktop::inline_scripts(data)) {
        page_hashes.push_back(vardel::desktop::sha256_source(script));
      }
    }
    page_ranges.emplace_back(first, static_cast<std::uint32_t>(page_hashes.size()) - first);
    auto [it, fresh] = by_content.try_emplace(std::move(data), contents.size());
    if (fresh) contents.push_back(it->first);
    f.body = it->second;
  }

  std::vector<std::string> streams(contents.size());
  {
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
      pool.emplace_back([&, w] {
        for (std::size_t i = w; i < contents.size(); i += workers) streams[i] = compress(contents[i]);
      });
    }
    for (auto& t : pool) t.join();
  }

  std::vector<std::uint32_t> offsets;
  std::string blob;
  for (const auto& s : streams) {
    if (s.empty()) {
      std::cerr << "vardel_pack_web: brotli failed\n";
      return 1;
    }
    offsets.push_back(static_cast<std::uint32_t>(blob.size()));
    blob += s;
  }
  if (blob.size() > 0xFFFF'FFFFu) {
    std::cerr << "vardel_pack_web: the front end is too large to pack\n";
    return 1;
  }

  std::ofstream(out_bin, std::ios::binary | std::ios::trunc) << blob;

  std::ostringstream cpp;
  cpp << "// Generated by vardel_pack_web from " << root.generic_string() << ". Do not edit.\n"
      << "#include \"assets/packed.hpp\"\n\n"
      << "__asm__(\".section .rodata\\n.balign 16\\n.local vardel_packed_blob\\n"
         "vardel_packed_blob:\\n.incbin \\\""
      << fs::absolute(out_bin).generic_string() << "\\\"\\n.byte 0\\n.previous\\n\");\n"
      << "extern \"C\" const unsigned char vardel_packed_blob[];\n\n"
      << "namespace vardel::desktop {\nnamespace {\n\n"
      << "using namespace std::string_view_literals;\n\n"
      << "constexpr PackedEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    cpp << "    {" << literal(f.key) << "sv, " << offsets[f.body] << "u, " << streams[f.body].size()
        << "u, " << page_ranges[i].first << "u, " << page_ranges[i].second << "u},\n";
  }
  cpp << "};\n\n";
  auto list = [&](const char* name, const std::vector<std::string>& v) {
    cpp << "constexpr std::string_view " << name << "[] = {\n";
    for (const auto& h : v) cpp << "    " << literal(h) << "sv,\n";
    if (v.empty()) cpp << "    \"\"sv,\n";
    cpp << "};\n";
  };
  list("kScriptHashes", script_hashes);
  list("kPageHashes", page_hashes);
  cpp << "\n}  // namespace\n\n"
      << "const PackedTable& packed_assets() {\n"
      << "  static const PackedTable table{\n"
      << "      std::span<const PackedEntry>(kEntries),\n"
      << "      std::span<const unsigned char>(vardel_packed_blob, " << blob.size() << "u),\n"
      << "      std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "u),\n"
      << "      std::span<const std::string_view>(kPageHashes, " << page_hashes.size() << "u)};\n"
      << "  return table;\n}\n\n}  // namespace vardel::desktop\n";
  std::ofstream(out_cpp, std::ios::trunc) << cpp.str();

  std::ofstream dep(out_dep, std::ios::trunc);
  dep << depfile_escape(out_cpp.string()) << ":";
  for (const auto& d : dirs) dep << " \\\n  " << depfile_escape(d);
  for (const auto& f : files) dep << " \\\n  " << depfile_escape(f.path.string());
  dep << "\n";
  return 0;
}
