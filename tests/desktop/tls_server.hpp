// A TLS server on loopback for the update check's tests: it records the head of every request it
// reads and answers each with the bytes it was given, or stalls.
//
// It runs on a thread of its own; the destructor stops it, stalled connections included.
// `set_answer` and `requests` may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vardel::testing {

struct TlsAnswer {
  std::string bytes;  // written as they stand after the request's head (status line and all)
  bool stall_after = false;  // keep the connection open, silent, after writing `bytes`
};

class TlsTestServer {
 public:
  // `chain` holds the server's certificate (then any intermediates), `key` its private key.
  TlsTestServer(const std::filesystem::path& chain, const std::filesystem::path& key);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const;
  void set_answer(TlsAnswer answer);
  // The head of each request read so far (request line and headers), in arrival order.
  std::vector<std::string> requests() const;

  struct State;  // what the connection tasks share with the server

 private:
  std::unique_ptr<State> state_;
};

// Certificates made by the `openssl` command into `dir` (EC P-256, valid two days):
// `ca.pem`/`other-ca.pem`, two authorities; `server` (IP 127.0.0.1, by `ca`), `stranger`
// (127.0.0.1, by `other-ca`) and `misnamed` (DNS other.example, by `ca`), each as `<name>.pem`
// and `<name>.key`. False when a command failed (its command line in `failed`).
bool make_test_certificates(const std::filesystem::path& dir, std::string* failed);

// A whole HTTP/1.1 response: the status line, Content-Length (left out for 204), Connection:
// close, any `extra` header lines (each ending in CRLF), and the body.
std::string http_response(int status, std::string_view body, std::string_view extra = {});

}  // namespace vardel::testing
