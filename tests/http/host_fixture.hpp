// A host started on a temporary office (both ports chosen by the system), for end-to-end tests.
#pragma once

#include <memory>
#include <optional>

#include "http/host.hpp"
#include "office/office.hpp"
#include "server_fixture.hpp"
#include "test_util.hpp"

namespace vardel::test {

class HostFixture {
 public:
  HostFixture();
  ~HostFixture();

  // Starts the host (ports 0, strict); false when it did not start.
  bool start();
  Result<void, std::string> close(std::chrono::milliseconds deadline = std::chrono::seconds(8));

  IoThreads threads{4};
  TempDir dir;
  std::filesystem::path web_root;
  std::filesystem::path office_dir;
  std::optional<OpenOffice> office;
  HostServices services;
  std::optional<HostFacts> facts;
};

}  // namespace vardel::test
