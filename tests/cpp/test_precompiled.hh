// The outside headers the test programs parse (the standard library, Eigen, GoogleTest),
// precompiled once per build tree and read by every test program: they make up nearly all of a
// test's preprocessed lines. The library's own headers stay out, so that a change to one of them
// rebuilds only the tests that include it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <valarray>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
