// A child for the process-runner test: echoes its arguments, one environment variable, its working
// folder and standard input, then exits with the status given as first argument.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  int status = argc > 1 ? std::atoi(argv[1]) : 0;
  if (argc > 2 && std::string(argv[2]) == "wait-for-signal") {
    std::cout << "ready" << std::endl;
    ::pause();
    return 3;
  }
  for (int i = 2; i < argc; ++i) std::cout << "arg:" << argv[i] << "\n";
  const char* v = std::getenv("ECHO_CHILD_VAR");
  std::cout << "var:" << (v ? v : "(unset)") << "\n";
  char cwd[4096];
  std::cout << "cwd:" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  std::string line;
  while (std::getline(std::cin, line)) std::cout << "in:" << line << "\n";
  std::cerr << "to stderr\n";
  return status;
}
