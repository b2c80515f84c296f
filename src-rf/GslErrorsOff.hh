// Switches GSL's abort-on-error handler off for one scope on the calling thread's side (the
// handler is process-wide). The library start-up switches it off for good; a program that never
// ran the start-up must not abort inside a minimisation or a special function that overflows:
// the failure comes back as a status code (or an infinite value).
#pragma once

#include <gsl/gsl_errno.h>

struct GslErrorsOff {
  gsl_error_handler_t *previous = gsl_set_error_handler_off();
  GslErrorsOff() = default;
  GslErrorsOff(const GslErrorsOff &) = delete;
  GslErrorsOff &operator=(const GslErrorsOff &) = delete;
  ~GslErrorsOff() { gsl_set_error_handler(previous); }
};
