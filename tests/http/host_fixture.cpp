/*
 * Builds a web root with three small pages, a file outside it and an office in one temporary
 * directory, and runs a host on them. A successful start fills facts and a successful close
 * empties them, so facts tells whether a host is up.
 */
#include "host_fixture.hpp"

namespace vardel::test {

HostFixture::HostFixture()
    : web_root(dir.path() / "web"),
      office_dir(dir.path() / "office"),
      services(new_host_services_without_mdns(threads.executor())) {
  write_file(web_root / "index.html", "<home>");
  write_file(web_root / "200.html", "<shell>");
  write_file(web_root / "manual" / "index.html", "<manual>");
  write_file(dir.path() / "secret.txt", "SECRET");
  auto opened = open_office(office_dir, std::string("Test office"));
  if (opened) office.emplace(std::move(*opened));
}

HostFixture::~HostFixture() {
  if (facts) close();
}

bool HostFixture::start() {
  if (!office) return false;
  auto r = run_on(threads.executor(), start_host(web_root, services, *office, 0, 0, true));
  if (!r) return false;
  facts = std::move(*r);
  return true;
}

Result<void, std::string> HostFixture::close(std::chrono::milliseconds deadline) {
  auto r = run_on(threads.executor(), close_host(deadline, services));
  // A failed close keeps the facts, so the destructor tries again.
  if (r) facts.reset();
  return r;
}

}  // namespace vardel::test
