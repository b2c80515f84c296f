// Small helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>

#include "messages.hh"

// Runs f and returns what it wrote to standard error (warnings and errors), with the
// repeated-line filter reset first so that a message equal to an earlier one still shows.
inline std::string captured_errors(const std::function<void()> &f)
{
  Quolvar::error(0);
  Quolvar::warning(0);
  testing::internal::CaptureStderr();
  f();
  std::clog.flush();
  return testing::internal::GetCapturedStderr();
}
