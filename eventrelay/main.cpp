// eventrelay: relays the operator's real-time channel events into Redis and farm-management requests.
#include "eventrelay/eventrelay.hpp"

int main() { return vardel::eventrelay::run_program(); }
