// The store client of the hand-over tests: appends its user id and its arguments, one per line, to the
// file that STORE_OUT names.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* out = std::getenv("STORE_OUT");
  if (!out) return 1;
  std::ofstream f(out, std::ios::app);
  f << "uid " << ::getuid() << "\n";
  for (int i = 1; i < argc; ++i) f << argv[i] << "\n";
  return 0;
}
