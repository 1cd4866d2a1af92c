// samplejournal: records the changes of 108 parameters as JSON lines in ten group files.
#include "samplejournal/samplejournal.hpp"

int main() { return vardel::samplejournal::run_program(); }
