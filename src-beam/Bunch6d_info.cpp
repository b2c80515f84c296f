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
  // prefixes; the single-character keys come last). An unknown key, or one matched in part, throws
  // std::invalid_argument "unknown identifier '%<key>'".
  template <size_t NK>
  std::vector<double> scan(const char *format, const Key (&keys)[NK])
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
      // An unknown key, or one matched only in part ("%sigma_xy"), would drop or misname a
      // column and shift the later ones.
      if (!found || PhaseSpaceFormat::continues_identifier(cursor))
        PhaseSpaceFormat::unknown_identifier(percent + 1);
    }
    return result;
  }
}

namespace {
  // The keys of a record with their values, in matching order.
  template <typename F>
  auto with_keys(const Bunch6d_info &r, F &&use)
  {
    const Key keys[] = {
      {"sigma_px", r.sigma_px}, {"sigma_py", r.sigma_py}, {"sigma_pt", r.sigma_pt}, {"emitt_6d", r.emitt_6d},
      {"emitt_4d", r.emitt_4d}, {"rmax99.9", r.rmax99p9}, {"disp_px", r.disp_px}, {"disp_py", r.disp_py},
      {"sigma_x", r.sigma_x}, {"sigma_y", r.sigma_y}, {"sigma_t", r.sigma_t}, {"sigma_E", r.sigma_E},
      {"sigma_P", r.sigma_P}, {"emitt_x", r.emitt_x}, {"emitt_y", r.emitt_y}, {"emitt_z", r.emitt_z},
      {"alpha_x", r.alpha_x}, {"alpha_y", r.alpha_y}, {"alpha_z", r.alpha_z}, {"mean_xp", r.mean_xp},
      {"mean_yp", r.mean_yp}, {"mean_Px", r.mean_Px}, {"mean_Py", r.mean_Py}, {"mean_Pz", r.mean_Pz},
      {"mean_Sx", r.mean_Sx}, {"mean_Sy", r.mean_Sy}, {"mean_Sz", r.mean_Sz}, {"mean_Pc", r.mean_P},
      {"mean_x", r.mean_x}, {"mean_y", r.mean_y}, {"mean_t", r.mean_t}, {"mean_P", r.mean_P},
      {"mean_K", r.mean_K}, {"mean_E", r.mean_E}, {"beta_x", r.beta_x}, {"beta_y", r.beta_y},
      {"beta_z", r.beta_z}, {"disp_x", r.disp_x}, {"disp_y", r.disp_y}, {"disp_z", r.disp_z},
      {"rmax99", r.rmax99}, {"xmax99", r.xmax99}, {"ymax99", r.ymax99}, {"rmax90", r.rmax90},
      {"xmax90", r.xmax90}, {"ymax90", r.ymax90}, {"rmax", r.rmax}, {"xmax", r.xmax}, {"ymax", r.ymax},
      {"N", r.transmission}, {"S", r.S}};
    return use(keys);
  }
}

std::vector<double> Bunch6d_info::get_bunch_info(const char *format) const
{
  return with_keys(*this, [format](const auto &keys) { return scan(format, keys); });
}

namespace {
  template <typename F>
  auto with_keys(const Bunch6dT_info &r, F &&use)
  {
    // The t-based record has no mean of the momenta' magnitudes: "mean_P" and "mean_Pc" give the
    // magnitude of the mean momentum.
    const double mean_P = std::hypot(r.mean_Px, r.mean_Py, r.mean_Pz);
    const Key keys[] = {
      {"sigma_Px", r.sigma_Px}, {"sigma_Py", r.sigma_Py}, {"sigma_Pz", r.sigma_Pz}, {"emitt_6d", r.emitt_6d},
      {"emitt_4d", r.emitt_4d}, {"rmax99.9", r.rmax99p9}, {"disp_px", r.disp_px}, {"disp_py", r.disp_py},
      {"sigma_X", r.sigma_X}, {"sigma_Y", r.sigma_Y}, {"sigma_Z", r.sigma_Z}, {"sigma_E", r.sigma_E},
      {"emitt_x", r.emitt_x}, {"emitt_y", r.emitt_y}, {"emitt_z", r.emitt_z}, {"alpha_x", r.alpha_x},
      {"alpha_y", r.alpha_y}, {"alpha_z", r.alpha_z}, {"mean_Px", r.mean_Px}, {"mean_Py", r.mean_Py},
      {"mean_Pz", r.mean_Pz}, {"mean_Sx", r.mean_Sx}, {"mean_Sy", r.mean_Sy}, {"mean_Sz", r.mean_Sz},
      {"mean_Pc", mean_P}, {"mean_P", mean_P}, {"mean_X", r.mean_X}, {"mean_Y", r.mean_Y},
      {"mean_S", r.mean_Z}, {"mean_Z", r.mean_Z}, {"mean_K", r.mean_K}, {"mean_E", r.mean_E},
      {"beta_x", r.beta_x}, {"beta_y", r.beta_y}, {"beta_z", r.beta_z}, {"disp_x", r.disp_x},
      {"disp_y", r.disp_y}, {"disp_z", r.disp_z}, {"rmax99", r.rmax99}, {"xmax99", r.xmax99},
      {"ymax99", r.ymax99}, {"rmax90", r.rmax90}, {"xmax90", r.xmax90}, {"ymax90", r.ymax90},
      {"rmax", r.rmax}, {"xmax", r.xmax}, {"ymax", r.ymax}, {"N", r.transmission}, {"t", r.t}};
    return use(keys);
  }

  template <size_t NK>
  std::string names_of(const Key (&keys)[NK])
  {
    std::string names;
    for (const Key &key : keys)
      names += (names.empty() ? "" : " ") + std::string(key.name);
    return names;
  }
}

std::vector<double> Bunch6dT_info::get_bunch_info(const char *format) const
{
  return with_keys(*this, [format](const auto &keys) { return scan(format, keys); });
}

std::string Bunch6d_info::key_names()
{
  return with_keys(Bunch6d_info(), [](const auto &keys) { return names_of(keys); });
}

std::string Bunch6dT_info::key_names()
{
  return with_keys(Bunch6dT_info(), [](const auto &keys) { return names_of(keys); });
}
