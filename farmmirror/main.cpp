// farmmirror: keeps the farm-data cloud sync from stalling unnoticed.
#include "farmmirror/program.hpp"

int main() { return vardel::farmmirror::run_program(); }
