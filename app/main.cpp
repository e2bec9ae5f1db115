// Placeholder entry until the command line lands.
#include <cstdio>
int main() {
  std::puts("marrowquill 0.0.1");
  return 0;
}
