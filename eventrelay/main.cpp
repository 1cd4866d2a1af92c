// eventrelay: relays the operator's real-time channel events into Redis and farm-management requests.
#include "eventrelay/program.hpp"

int main() { return vardel::eventrelay::run_program(); }
