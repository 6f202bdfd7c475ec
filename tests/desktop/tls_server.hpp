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

// A whole HTTP/1.1 response: the status line, Content-Length (left out for 204), Connection:
// close, any `extra` header lines (each ending in CRLF), and the body.
std::string http_response(int status, std::string_view body, std::string_view extra = {});

}  // namespace vardel::testing
