/*
 * Asks a package index over HTTP through libcurl for the package's latest release and compares it
 * with the built-in version text. check_for_updates takes the index address from update_index_url,
 * builds the JSON path from it, collects the reply through append_response and reads info.version.
 * It announces a differing version on standard output unless quiet. Any exception is caught and
 * turned into false.
 */
#include "update_check.hh"

#include "quolvar_version.hh"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#ifndef QUOLVAR_DEFAULT_INDEX_URL
#define QUOLVAR_DEFAULT_INDEX_URL ""
#endif

namespace {
  const char *const package_name = "Quolvar";
  const char *const own_version = QUOLVAR_VERSION_TEXT;
  const char *const user_agent = "Quolvar Updater/1.0";
  const char *const download_area = "the download area of the Quolvar project";

  // libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
  // returns the full byte count, since a smaller return makes libcurl abort the transfer with an
  // error.
  size_t append_response(char *data, size_t size, size_t count, void *buffer)
  {
    static_cast<std::string *>(buffer)->append(data, size * count);
    return size * count;
  }
}

std::string Quolvar::update_index_url()
{
  if (const char *env = std::getenv("QUOLVAR_INDEX_URL"))
    return env;
  return QUOLVAR_DEFAULT_INDEX_URL;
}

bool check_for_updates(bool quiet, int timeout, const std::string &language)
{
  try {
    const std::string index = Quolvar::update_index_url();
    if (index.empty())
      return false;
    const std::string url = index + "/pypi/" + package_name + "/json";
    CURL *curl = curl_easy_init();
    if (!curl) {
      if (!quiet)
        std::cerr << "[Quolvar] Could not initialize libcurl.\n";
      return false;
    }
    std::string response;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_response);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(timeout));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    // Keeps libcurl from using signals for its timeout, which matters when the host process runs
    // other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode res = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (res != CURLE_OK) {
      if (!quiet)
        std::cerr << "[Quolvar] Could not check for updates.\n";
      return false;
    }
    std::string latest;
    try {
      auto json = nlohmann::json::parse(response);
      latest = json.at("info").at("version").get<std::string>();
    } catch (const std::exception &e) {
      if (!quiet)
        std::cerr << "INFO: Error parsing update information: " << e.what() << "\n";
      return false;
    }
    // Only equality is tested, so an index version older than ours is also announced.
    if (latest == own_version)
      return false;
    if (!quiet) {
      std::cout << "[Info] New Quolvar version available: " << latest << " (you have " << own_version << ").\n";
      if (language == "octave")
        std::cout << "To update, please refer to:\n    " << download_area << "\n\n";
      else
        std::cout << "To update, run:\n    pip install --upgrade " << package_name << "\n\n";
    }
    return true;
  } catch (...) {
    return false;
  }
}
