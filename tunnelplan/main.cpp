// tunnelplan: writes the remote-access tunnel client's configuration once and has it restarted.
#include "tunnelplan/tunnelplan.hpp"

int main() { return vardel::tunnelplan::run_program(); }
