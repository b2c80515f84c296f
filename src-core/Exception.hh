// The exception thrown by value to interrupt tracking. The lattice catches it, reports
// "tracking is interrupted" and returns the beam as far as it got.
#pragma once

namespace Quolvar {
  enum EXCEPTION {
    INTEGRATION_FAILURE = 0,  // an element could not integrate the equations of motion, or failed its own checks
    TRACKING_FAILURE = 1      // any exception raised while stepping through an element or querying its fields
  };
}
