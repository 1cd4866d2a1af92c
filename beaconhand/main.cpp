// beaconhand: advertises the cart's weight and serial number over Bluetooth LE.
#include "beaconhand/beaconhand.hpp"

int main() { return vardel::beaconhand::run_program(); }
