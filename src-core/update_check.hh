// Best-effort check, against the package index, whether a newer release exists.
#pragma once

#include <string>

namespace Quolvar {
  // Address of the package index (scheme and host, no trailing slash). Empty unless the build
  // sets one (CMake option QUOLVAR_INDEX_URL) or the environment variable QUOLVAR_INDEX_URL
  // does; with none, the check makes no request and prints nothing.
  std::string update_index_url();
}

// Asks the index for the latest version of the package; true when it differs from ours (and,
// unless quiet, announces it). Never throws; every failure returns false.
bool check_for_updates(bool quiet, int timeout, const std::string &language);
