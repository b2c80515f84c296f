// Small twiss-table files written by the tests into a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

// Writes `text` to a fresh file and returns its path; the folder is removed at exit.
inline std::string write_twiss_file(const std::string &text, const std::string &name = "")
{
  static const std::filesystem::path folder = [] {
    auto p = std::filesystem::temp_directory_path() / ("quolvar_twiss_" + std::to_string(getpid()));
    std::filesystem::create_directories(p);
    static struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() { std::error_code ec; std::filesystem::remove_all(p, ec); }
    } cleanup{p};
    return p;
  }();
  static std::atomic<int> counter{0};
  const auto path = folder / (name.empty() ? "t" + std::to_string(counter++) + ".tfs" : name);
  std::ofstream(path) << text;
  return path.string();
}

inline std::string twiss_folder() { return std::filesystem::path(write_twiss_file("")).parent_path().string(); }
