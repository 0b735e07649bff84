// polyfit: fits a polynomial to columns of numbers from a file or a pipe and
// prints the coefficients with their uncertainties; see Usage()
// (command_options.cpp).

#include <iostream>
#include <new>
#include <string>

#include "command.h"
#include "command_options.h"

// The reader refuses points it has no memory for; what else runs out (the
// fit's own columns, the report) ends here, with a message, not abort().
int main(int argc, char** argv) {
  std::string name;
  try {
    return RunPolyfit(argc, argv, name);
  } catch (const std::bad_alloc&) {
    std::cerr << kProgram << ": " << (name.empty() ? "" : name + ": ")
              << "out of memory reading and fitting the points\n";
    return kBadData;
  }
}
