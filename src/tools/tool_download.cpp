#include "tools/tool_download.h"

#include <string>

namespace vlmr {

Status check_download_url(const ParsedUrl& url) {
  if (!is_allowed_outbound_url(url))
    return fail("도구 다운로드는 HTTPS 또는 로컬 테스트 주소만 허용됩니다.");
  return {};
}

Result<ParsedUrl> check_tool_base_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return url;
  if (auto allowed = check_download_url(*url); !allowed) return std::move(allowed).take_error();
  // A bare "?" or "#" counts too: the base is joined with relative names.
  if (url->query || url->fragment)
    return fail("도구 서버 주소에 query/fragment를 사용할 수 없습니다.");
  std::string base = url->href;
  base.erase(base.find_last_not_of('/') + 1);
  return parse_url(base + "/");
}

}  // namespace vlmr
