// fixcaster: sends the cart's position and weight to the cloud once a second, and what an outage
// held back once the cloud answers again.
#include "fixcaster/fixcaster.hpp"

int main() { return vardel::fixcaster::run_program(); }
