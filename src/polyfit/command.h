// The polyfit command but its main: reads the options and the points, fits,
// and writes the report (and the picture).

#ifndef POLYFIT_COMMAND_H_
#define POLYFIT_COMMAND_H_

#include <string>

// Runs the command on its arguments and gives its exit status; sets name to
// what messages call the input, once it is known.
int RunPolyfit(int argc, char** argv, std::string& name);

#endif  // POLYFIT_COMMAND_H_
