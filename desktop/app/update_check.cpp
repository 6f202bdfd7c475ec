#include "app/update_check.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "office/office.hpp"
#include "runtime/blocking.hpp"

#if !defined(VARDEL_UPDATE_URL) || !defined(VARDEL_UPDATE_ROOTS_FILE)
#error "VARDEL_UPDATE_URL and VARDEL_UPDATE_ROOTS_FILE must be defined by the build"
#endif

// The roots, packed from the build machine's certificate bundle; the size comes with them.
__asm__(".section .rodata\n.balign 16\n.local vardel_update_roots\nvardel_update_roots:\n.incbin \"" VARDEL_UPDATE_ROOTS_FILE
        "\"\nvardel_update_roots_end:\n.byte 0\n.balign 8\n.local vardel_update_roots_size\n"
        "vardel_update_roots_size:\n.quad vardel_update_roots_end - vardel_update_roots\n.previous\n");
extern "C" const char vardel_update_roots[];
extern "C" const std::uint64_t vardel_update_roots_size;

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;

std::string unreachable(std::string_view server) { return fmt::format("Couldn't reach {}.", server); }
std::string unexpected_reply(std::string_view server) { return fmt::format("{} gave an unexpected reply.", server); }

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// What the write callback sees and decides while the body arrives.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  bool not_ok = false;     // a status other than 200 began to send a body
  bool too_large = false;  // the body went past the cap
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The status is known before any body byte: a refusal with a large page behind it is still
  // only a refusal, and none of it is kept.
  if (status != 200) {
    t->not_ok = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->body.size() + len > kUpdateDocumentCap) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Every option of the one request; the first that the library refuses stops the build, so no
// check is ever left at a weaker default by accident.
CURLcode configure(CURL* c, const UpdateSource& source, Transfer& transfer, std::string_view host) {
  curl_blob roots{const_cast<char*>(source.roots.data()), source.roots.size(), CURL_BLOB_NOCOPY};
  const long limit = static_cast<long>(source.limit.count());
  CURLcode rc = CURLE_OK;
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_URL, source.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_TIMEOUT_MS, limit);
  // Worker threads must not meet the resolver's alarm signal.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the packed roots: neither the library's default bundle nor a directory of the machine.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  // A loopback address never goes through a proxy of the environment.
  if (is_loopback_host(host)) set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  return rc;
}

}  // namespace

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t stop = i < 2 ? text.find('.', at) : text.size();
    if (stop == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(at, stop - at);
    if (part.empty() || part.size() > 6) return std::nullopt;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    at = stop + 1;
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

UpdateSource builtin_update_source() {
  return UpdateSource{VARDEL_UPDATE_URL, std::string(vardel_update_roots, vardel_update_roots_size),
                      std::chrono::milliseconds(10'000)};
}

std::string update_server_name(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::string(url);
  return parsed->host();
}

CommandOutcome fetch_update_check(const UpdateSource& source, std::string_view own_version) {
  const std::string server = update_server_name(source.url);
  if (CURLcode rc = global_init(); rc != CURLE_OK) {
    return tl::unexpected(fmt::format("HTTP client: {}", curl_easy_strerror(rc)));
  }
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return tl::unexpected(fmt::format("HTTP client: {}", curl_easy_strerror(CURLE_FAILED_INIT)));
  Transfer transfer;
  transfer.curl = curl.get();
  if (CURLcode rc = configure(curl.get(), source, transfer, server); rc != CURLE_OK) {
    return tl::unexpected(fmt::format("HTTP client: {}", curl_easy_strerror(rc)));
  }

  const CURLcode sent = curl_easy_perform(curl.get());
  if (transfer.too_large) return tl::unexpected(unexpected_reply(server));
  if (transfer.not_ok || sent != CURLE_OK) return tl::unexpected(unreachable(server));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return tl::unexpected(unreachable(server));
  curl.reset();

  const auto document = nlohmann::json::parse(transfer.body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return tl::unexpected(unexpected_reply(server));
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) return tl::unexpected(unexpected_reply(server));
  const std::string& latest = version->get_ref<const std::string&>();
  const auto published = parse_version_triple(latest);
  if (!published) return tl::unexpected(unexpected_reply(server));
  const auto own = parse_version_triple(own_version);
  if (!own) return tl::unexpected(fmt::format("Own version '{}' is not MAJOR.MINOR.PATCH", own_version));

  json result = json::object();
  result["current"] = std::string(own_version);
  result["latest"] = latest;
  result["updateAvailable"] = *published > *own;
  return result;
}

boost::asio::awaitable<CommandOutcome> update_check(UpdateSource source) {
  const std::string server = update_server_name(source.url);
  auto job = [source = std::move(source), own = std::string(program_version())] {
    auto outcome = fetch_update_check(source, own);
    // The pool thread lives on: the TLS library's state for this thread (its error queue) goes
    // with the job instead of staying until the process ends.
    OPENSSL_thread_stop();
    return outcome;
  };
  auto ran = co_await runtime::spawn_blocking(job);
  if (!ran) co_return tl::unexpected(unreachable(server));
  co_return std::move(*ran);
}

}  // namespace vardel::desktop
