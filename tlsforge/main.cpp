// tlsforge: keeps the local web server's certificate pair current (renewal mode), or installs a pair
// from one folder into another (--install <src_dir> <dst_dir>).
#include <string>
#include <vector>

#include "tlsforge/tlsforge.hpp"

int main(int argc, char** argv) {
  return vardel::tlsforge::run_program(std::vector<std::string>(argv + 1, argv + argc));
}
