/*
 * Finds libcurl's functions by name at run time and keeps them, with any error text, in one static
 * record that the first call fills. load_curl reports that record as a table or an error; curl
 * hands out the same table without looking at the error.
 */
#include "net/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>

namespace vlmr {
namespace {

// The soname every libcurl 7 and 8 carries.
constexpr const char* kCurlSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary library{};
  std::string error;  // empty when loaded
};

// The error keeps the first name found missing, as later failures see it filled; a failed slot
// stays as it was.
template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    if (error.empty()) error = fmt::format("{}: {} not found", kCurlSoname, name);
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  // Never unloaded: its global state lives as long as the process.
  void* handle = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    // An empty error means loaded, so the soname stands in when dlerror has no text.
    loaded.error = why ? why : kCurlSoname;
    return loaded;
  }
  CurlLibrary& c = loaded.library;
  std::string& e = loaded.error;
  decltype(&::curl_global_init) global_init = nullptr;
  // A single & calls every bind even after one fails, where && would stop; one false makes the
  // whole false.
  const bool all =
      bind(handle, "curl_global_init", global_init, e) &
      bind(handle, "curl_easy_init", c.easy_init, e) &
      bind(handle, "curl_easy_cleanup", c.easy_cleanup, e) &
      bind(handle, "curl_easy_reset", c.easy_reset, e) &
      bind(handle, "curl_easy_setopt", c.easy_setopt, e) &
      bind(handle, "curl_easy_getinfo", c.easy_getinfo, e) &
      bind(handle, "curl_easy_strerror", c.easy_strerror, e) &
      bind(handle, "curl_multi_init", c.multi_init, e) &
      bind(handle, "curl_multi_cleanup", c.multi_cleanup, e) &
      bind(handle, "curl_multi_add_handle", c.multi_add_handle, e) &
      bind(handle, "curl_multi_remove_handle", c.multi_remove_handle, e) &
      bind(handle, "curl_multi_perform", c.multi_perform, e) &
      bind(handle, "curl_multi_info_read", c.multi_info_read, e) &
      bind(handle, "curl_multi_poll", c.multi_poll, e) &
      bind(handle, "curl_slist_append", c.slist_append, e) &
      bind(handle, "curl_slist_free_all", c.slist_free_all, e) &
      bind(handle, "curl_url", c.url, e) & bind(handle, "curl_url_cleanup", c.url_cleanup, e) &
      bind(handle, "curl_url_set", c.url_set, e) & bind(handle, "curl_url_get", c.url_get, e) &
      bind(handle, "curl_free", c.free, e);
  // global_init may still be null here, so it must not be called.
  if (!all) return loaded;
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    e = fmt::format("curl_global_init: {}", c.easy_strerror(code));
  return loaded;
}

const Loaded& loaded_once() {
  // Threads arriving during the first load wait for it. A failure is kept as well: later calls
  // return the same error without trying again.
  static const Loaded loaded = load();
  return loaded;
}

}  // namespace

Result<const CurlLibrary*> load_curl() {
  const Loaded& loaded = loaded_once();
  if (!loaded.error.empty()) return fail(loaded.error);
  // Points into the static record, so the caller never frees it.
  return &loaded.library;
}

const CurlLibrary& curl() { return loaded_once().library; }

}  // namespace vlmr
