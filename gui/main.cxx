// Entry point of the QUENRA program. The window is built in a later step;
// until then the program reports its version.
#include <iostream>

int main()
{
  std::cout << "QUENRA " << QUENRA_VERSION << " (built " << QUENRA_BUILD_DATE << ")" << std::endl;
  return 0;
}
