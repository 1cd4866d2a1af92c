// logferry: ships the rotated, compressed logs of the board's log folders to the log-upload service.
#include "logferry/program.hpp"

int main() { return vardel::logferry::run_program(); }
