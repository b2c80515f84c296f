// The outside headers the library's sources parse (the standard library and Eigen, through
// MatrixNd.hh most of a source's preprocessed lines), precompiled once per build tree and read by
// every library source. The library's own headers stay out, so that a change to one of them
// rebuilds only the sources that include it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Dense>
