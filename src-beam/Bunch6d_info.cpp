// %-key selection of statistics: the columns of transport tables.
#include "Bunch6d_info.hh"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "PhaseSpaceFormat.hh"

bool match_token(const char *&cursor, const char *key)
{
  const size_t n = std::strlen(key);
  if (std::strncmp(cursor, key, n) != 0)
    return false;
  cursor += n;
  return true;
}

namespace {
  struct Key {
    const char *name;
    double value;
  };

  // Scans a format of '%key' items. Text between items is read as a number when it starts with
  // one; keys are tried in table order (a key is always listed before the keys that are its
  // prefixes), then the single-character keys. An unknown key, or one matched in part, throws
  // std::invalid_argument "unknown identifier '%<key>'".
  template <size_t NK, size_t NC>
  std::vector<double> scan(const char *format, const Key (&keys)[NK], const Key (&chars)[NC])
  {
    std::vector<double> result;
    if (format == nullptr)
      return result;
    const char *cursor = format;
    while (true) {
      const char *percent = std::strchr(cursor, '%');
      if (percent == nullptr)
        break;
      // A number written between items becomes a column of its own.
      const std::string literal(cursor, percent);
      char *end = nullptr;
      const double value = std::strtod(literal.c_str(), &end);
      if (value != 0.0 || std::isnan(value) || end != literal.c_str())
        result.push_back(value);
      cursor = percent + 1;
      bool found = false;
      for (const Key &key : keys)
        if (match_token(cursor, key.name)) {
          result.push_back(key.value);
          found = true;
          break;
        }
      if (!found)
        for (const Key &key : chars)
          if (*cursor == key.name[0]) {
            result.push_back(key.value);
            ++cursor;
            found = true;
            break;
          }
      // An unknown key, or one matched only in part ("%sigma_xy"), would drop or misname a
      // column and shift the later ones.
      if (!found || PhaseSpaceFormat::continues_identifier(cursor))
        PhaseSpaceFormat::unknown_identifier(percent + 1);
    }
    return result;
  }
}

std::vector<double> Bunch6d_info::get_bunch_info(const char *format) const
{
  const Key keys[] = {
    {"sigma_px", sigma_px}, {"sigma_py", sigma_py}, {"sigma_pt", sigma_pt}, {"emitt_6d", emitt_6d},
    {"emitt_4d", emitt_4d}, {"rmax99.9", rmax99p9}, {"disp_px", disp_px}, {"disp_py", disp_py},
    {"sigma_x", sigma_x}, {"sigma_y", sigma_y}, {"sigma_t", sigma_t}, {"sigma_E", sigma_E},
    {"sigma_P", sigma_P}, {"emitt_x", emitt_x}, {"emitt_y", emitt_y}, {"emitt_z", emitt_z},
    {"alpha_x", alpha_x}, {"alpha_y", alpha_y}, {"alpha_z", alpha_z}, {"mean_xp", mean_xp},
    {"mean_yp", mean_yp}, {"mean_Px", mean_Px}, {"mean_Py", mean_Py}, {"mean_Pz", mean_Pz},
    {"mean_Sx", mean_Sx}, {"mean_Sy", mean_Sy}, {"mean_Sz", mean_Sz}, {"mean_Pc", mean_P},
    {"mean_x", mean_x}, {"mean_y", mean_y}, {"mean_t", mean_t}, {"mean_P", mean_P},
    {"mean_K", mean_K}, {"mean_E", mean_E}, {"beta_x", beta_x}, {"beta_y", beta_y},
    {"beta_z", beta_z}, {"disp_x", disp_x}, {"disp_y", disp_y}, {"disp_z", disp_z},
    {"rmax99", rmax99}, {"xmax99", xmax99}, {"ymax99", ymax99}, {"rmax90", rmax90},
    {"xmax90", xmax90}, {"ymax90", ymax90}, {"rmax", rmax}, {"xmax", xmax}, {"ymax", ymax}};
  const Key chars[] = {{"N", transmission}, {"S", S}};
  return scan(format, keys, chars);
}

std::vector<double> Bunch6dT_info::get_bunch_info(const char *format) const
{
  // The t-based record has no mean of the momenta' magnitudes: "mean_P" and "mean_Pc" give the
  // magnitude of the mean momentum.
  const double mean_P = std::hypot(mean_Px, mean_Py, mean_Pz);
  const Key keys[] = {
    {"sigma_Px", sigma_Px}, {"sigma_Py", sigma_Py}, {"sigma_Pz", sigma_Pz}, {"emitt_6d", emitt_6d},
    {"emitt_4d", emitt_4d}, {"rmax99.9", rmax99p9}, {"disp_px", disp_px}, {"disp_py", disp_py},
    {"sigma_X", sigma_X}, {"sigma_Y", sigma_Y}, {"sigma_Z", sigma_Z}, {"sigma_E", sigma_E},
    {"emitt_x", emitt_x}, {"emitt_y", emitt_y}, {"emitt_z", emitt_z}, {"alpha_x", alpha_x},
    {"alpha_y", alpha_y}, {"alpha_z", alpha_z}, {"mean_Px", mean_Px}, {"mean_Py", mean_Py},
    {"mean_Pz", mean_Pz}, {"mean_Sx", mean_Sx}, {"mean_Sy", mean_Sy}, {"mean_Sz", mean_Sz},
    {"mean_Pc", mean_P}, {"mean_P", mean_P}, {"mean_X", mean_X}, {"mean_Y", mean_Y},
    {"mean_S", mean_Z}, {"mean_Z", mean_Z}, {"mean_K", mean_K}, {"mean_E", mean_E},
    {"beta_x", beta_x}, {"beta_y", beta_y}, {"beta_z", beta_z}, {"disp_x", disp_x},
    {"disp_y", disp_y}, {"disp_z", disp_z}, {"rmax99", rmax99}, {"xmax99", xmax99},
    {"ymax99", ymax99}, {"rmax90", rmax90}, {"xmax90", xmax90}, {"ymax90", ymax90},
    {"rmax", rmax}, {"xmax", xmax}, {"ymax", ymax}};
  const Key chars[] = {{"N", transmission}, {"t", t}};
  return scan(format, keys, chars);
}
