// The maker's app-detail service: the details of the Android app that a run was started to install
// (its package name is the install configuration's app id). Start-up takes the disk space the app needs
// from `RequestAppInfo`; the installer window takes name, type and icon from `GetAppDetail`, which keeps
// what it got in memory and in "Configs.db".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  int32_t game_type = 0;
  std::optional<std::string> developer;

  bool operator==(const AppDetail&) const = default;
};

// Five members required (strictly typed); "developer" read only when present, then a string.
void from_json(const nlohmann::json& j, AppDetail& detail);
void to_json(nlohmann::json& j, const AppDetail& detail);

// Whether an app id may name a row key or a path: a plain name of [A-Za-z0-9._-], not "." or "..".
bool IsValidAppId(const std::string& app_id);

// The reply's "data" object as compact JSON text; nothing on failure (libcurl with 2000 ms connect and
// total time-outs, then WinHTTP once).
std::optional<std::string> RequestAppInfo(const std::string& package_name);

// The app's details: from memory, else a fresh reply (stored in memory and in "Configs.db"), else
// the stored row when the request succeeded but its reply has no usable detail.
std::optional<AppDetail> GetAppDetail(const std::string& package_name);
// Empties the memory cache (tests).
void ClearAppDetailCacheForTesting();

// "quenlix.<package>.fetcher.cache.app_detail"
std::string AppDetailRowKey(const std::string& package_name);

// Makes `RequestAppInfo` the app-detail source of GConfig's disk figure (start-up calls it before
// GConfig::Init).
void UseAppDetailServiceForStartup();
