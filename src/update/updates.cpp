#include "update/updates.h"

#include <string>

namespace vlmr {

Result<ParsedUrl> parse_secure_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail("업데이트 주소가 올바르지 않습니다.");
  // An empty fragment counts too: a bare "#" still marks a fragment.
  if (!is_allowed_outbound_url(*url) || url->fragment)
    return fail("업데이트 조회에는 HTTPS 주소가 필요합니다.");
  return url;
}

}  // namespace vlmr
