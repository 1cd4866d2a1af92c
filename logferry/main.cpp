// logferry: ships the rotated, compressed logs of the board's log folders to the log-upload service.
#include "logferry/logferry.hpp"

int main() { return vardel::logferry::run_program(); }
