// farmmirror: keeps the farm-data cloud sync from stalling unnoticed.
#include "farmmirror/farmmirror.hpp"

int main() { return vardel::farmmirror::run_program(); }
