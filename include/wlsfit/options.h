// How a fit may use the machine.

#ifndef WLSFIT_OPTIONS_H_
#define WLSFIT_OPTIONS_H_

namespace wls {

// The result does not depend on these: every sum keeps its order whatever
// the number of threads, so any thread count gives the bits of one.
struct FitOptions {
  unsigned threads = 0;  // at most this many threads; 0: as many as the machine has cores
};

}  // namespace wls

#endif  // WLSFIT_OPTIONS_H_
