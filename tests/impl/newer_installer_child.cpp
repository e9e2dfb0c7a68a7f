// The newer installer of the self-update tests: appends its arguments, one per line, to the file that
// NEWER_INSTALLER_OUT names, and exits.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* out = std::getenv("NEWER_INSTALLER_OUT");
  if (!out) return 1;
  std::ofstream f(out, std::ios::app);
  for (int i = 1; i < argc; ++i) f << argv[i] << "\n";
  return 0;
}
