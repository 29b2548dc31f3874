// Opening libcurl on first use.

#include "platform/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "platform/url_loading_curl_internal.h"

namespace tessary::curl_adapter {

namespace {

// The soname of libcurl's ABI, as the dynamic linker would have looked it up (from CMake, which
// has the package declare it).
constexpr char kCurlLibraryName[] = TESSARY_CURL_SONAME;
// The oldest libcurl with every option and function the adapter relies on (CURLOPT_PROTOCOLS_STR).
constexpr unsigned kOldestCurlVersion = CURL_VERSION_BITS(7, 85, 0);
constexpr char kOldestCurlVersionText[] = "7.85.0";

CurlApi api;  // written once, by the first loadCurl(), before any reader can see it

// Points `slot` at the library's function `name`; false when the library has none.
template <typename Function>
bool resolve(void* library, const char* name, Function*& slot, std::string& missing) {
  slot = reinterpret_cast<Function*>(::dlsym(library, name));
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

// The table filled from `library`, or the name of the first function it lacks.
std::string resolveAll(void* library, CurlApi& table) {
  std::string missing;
  resolve(library, "curl_global_init", table.globalInit, missing);
  resolve(library, "curl_version_info", table.versionInfo, missing);
  resolve(library, "curl_free", table.free, missing);
  resolve(library, "curl_easy_strerror", table.easyStrerror, missing);
  resolve(library, "curl_easy_init", table.easyInit, missing);
  resolve(library, "curl_easy_setopt", table.easySetopt, missing);
  resolve(library, "curl_easy_getinfo", table.easyGetinfo, missing);
  resolve(library, "curl_easy_pause", table.easyPause, missing);
  resolve(library, "curl_easy_cleanup", table.easyCleanup, missing);
  resolve(library, "curl_multi_init", table.multiInit, missing);
  resolve(library, "curl_multi_setopt", table.multiSetopt, missing);
  resolve(library, "curl_multi_add_handle", table.multiAddHandle, missing);
  resolve(library, "curl_multi_remove_handle", table.multiRemoveHandle, missing);
  resolve(library, "curl_multi_perform", table.multiPerform, missing);
  resolve(library, "curl_multi_poll", table.multiPoll, missing);
  resolve(library, "curl_multi_wakeup", table.multiWakeup, missing);
  resolve(library, "curl_multi_info_read", table.multiInfoRead, missing);
  resolve(library, "curl_multi_cleanup", table.multiCleanup, missing);
  resolve(library, "curl_share_init", table.shareInit, missing);
  resolve(library, "curl_share_setopt", table.shareSetopt, missing);
  resolve(library, "curl_share_cleanup", table.shareCleanup, missing);
  resolve(library, "curl_slist_append", table.slistAppend, missing);
  resolve(library, "curl_slist_free_all", table.slistFreeAll, missing);
  resolve(library, "curl_url", table.url, missing);
  resolve(library, "curl_url_set", table.urlSet, missing);
  resolve(library, "curl_url_get", table.urlGet, missing);
  resolve(library, "curl_url_cleanup", table.urlCleanup, missing);
  return missing;
}

// Why libcurl cannot be used; none when it is ready. The library stays open for the rest of the
// process: its threads and connections may be in use until the process ends.
std::optional<UrlError> open() {
  void* library = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return curlUnavailableError(reason != nullptr ? reason : kCurlLibraryName);
  }
  CurlApi table;
  if (std::string missing = resolveAll(library, table); !missing.empty()) {
    return curlUnavailableError(std::string(kCurlLibraryName) + " has no function " + missing);
  }
  const curl_version_info_data* version = table.versionInfo(CURLVERSION_NOW);
  if (version == nullptr || version->version_num < kOldestCurlVersion) {
    std::string found = version != nullptr && version->version != nullptr ? version->version : "unknown";
    return curlUnavailableError("its version " + found + " is older than " + kOldestCurlVersionText +
                                ", the oldest this worker works with");
  }
  if (CURLcode code = table.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return curlUnavailableError(std::string("it could not be initialised: ") + table.easyStrerror(code));
  }
  api = table;
  return std::nullopt;
}

}  // namespace

const std::optional<UrlError>& loadCurl() {
  // Opened once, by whichever thread comes first, the others waiting for it. Never destroyed:
  // session threads may still ask while the process exits.
  static const auto* const failure = new std::optional<UrlError>(open());
  return *failure;
}

const CurlApi& curl() { return api; }

}  // namespace tessary::curl_adapter
