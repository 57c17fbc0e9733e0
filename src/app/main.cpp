#include "app/entry.h"

int main(int argc, char** argv) { return kavri_host::runProgram(std::vector<std::string>(argv + 1, argv + argc)); }
