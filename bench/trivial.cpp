// The floor of process start-up: a C++ program that prints one line.
#include <cstdio>

int main() {
  std::puts("{}");
  return 0;
}
