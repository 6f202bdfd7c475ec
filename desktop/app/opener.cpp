/*
 * Both checks parse the whole address as an absolute URI first, so a relative path or malformed
 * text gives false.
 */
#include "app/opener.hpp"

#include <boost/url/parse.hpp>

namespace vardel::desktop {

bool is_openable_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

bool is_packed_page(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  return parsed->scheme() == "vardel" && parsed->encoded_host() == "localhost" && !parsed->has_port() &&
         !parsed->has_userinfo();
}

}  // namespace vardel::desktop
