// Holds an office open for the two-process lock tests: opens the office named by the first
// argument (adopting it with the second, if given), reports "locked <pid>" on standard output,
// then keeps the office until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "office/office.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: office_lock_holder <office> [name]\n");
    return 2;
  }
  std::optional<std::string> name;
  if (argc > 2) name = argv[2];
  auto office = vardel::open_office(argv[1], name);
  if (!office) {
    std::printf("failed %s\n", vardel::format_office_error(office.error()).c_str());
    return 1;
  }
  std::printf("locked %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
