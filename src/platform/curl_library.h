#pragma once

// libcurl as the adapter calls it: the shared library is opened when the URL layer first needs it,
// not at start-up, so that a run that makes no request never loads libcurl and the dozens of
// libraries it depends on (TLS, HTTP/2, SSH, LDAP, Kerberos). The adapter still takes libcurl's
// types and constants from <curl/curl.h>; its functions are called through the table below only.
// Only the adapter includes this header.

#include <curl/curl.h>

#include <optional>

#include "platform/url_loading.h"

namespace tessary::curl_adapter {

// The libcurl functions the adapter uses, each with libcurl's own type (the variadic setopt and
// getinfo functions included), named after the function without its curl_ prefix.
struct CurlApi {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_version_info) versionInfo = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;

  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_pause) easyPause = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;

  decltype(&::curl_multi_init) multiInit = nullptr;
  decltype(&::curl_multi_setopt) multiSetopt = nullptr;
  decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&::curl_multi_perform) multiPerform = nullptr;
  decltype(&::curl_multi_poll) multiPoll = nullptr;
  decltype(&::curl_multi_wakeup) multiWakeup = nullptr;
  decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&::curl_multi_cleanup) multiCleanup = nullptr;

  decltype(&::curl_share_init) shareInit = nullptr;
  decltype(&::curl_share_setopt) shareSetopt = nullptr;
  decltype(&::curl_share_cleanup) shareCleanup = nullptr;

  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;

  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) urlSet = nullptr;
  decltype(&::curl_url_get) urlGet = nullptr;
  decltype(&::curl_url_cleanup) urlCleanup = nullptr;
};

// Opens libcurl, resolves the table and initialises the library, the first time it is called; later
// calls return the first call's outcome. None when libcurl is ready; otherwise the error that every
// request then ends with. Safe to call from any thread.
const std::optional<UrlError>& loadCurl();

// The resolved table. Only for code that runs after loadCurl() has answered none (a session with a
// multi handle, a transfer with an easy handle); before that every entry is null.
const CurlApi& curl();

}  // namespace tessary::curl_adapter
