#include <cstdio>

int main() {
  std::fputs("vardel 1.7.1\n", stdout);
  return 0;
}
