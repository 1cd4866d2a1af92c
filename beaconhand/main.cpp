// beaconhand: advertises the cart's weight and serial number over Bluetooth LE.
#include "beaconhand/program.hpp"

int main() { return vardel::beaconhand::run_program(); }
