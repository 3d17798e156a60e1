#pragma once

// libcurl, loaded when the first network request needs it rather than at
// start-up: the library and the thirty-odd libraries it pulls in (TLS,
// Kerberos, LDAP, SSH, …) would otherwise be loaded and relocated by every
// run of the engine, and most runs (encodes, probes, the HTTP server's
// media work) never touch the network.

#include <curl/curl.h>

#include "foundation/result.h"

namespace vlmr {

// The libcurl functions the engine calls, by their names without "curl_".
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// Loads libcurl and runs its global set-up once per process (any thread);
// later calls answer at once. Fails with the loader's text when the library
// or one of the functions is missing, or the set-up fails.
Result<const CurlLibrary*> load_curl();

// The loaded library; only after load_curl succeeded.
const CurlLibrary& curl();

}  // namespace vlmr
