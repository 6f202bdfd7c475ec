// Which addresses the page may hand to the desktop's browser.
#pragma once

#include <string_view>

namespace vardel::desktop {

// True for an absolute http or https URL with a host that parses in full; anything else
// ("mailto:", "file:", a path, a URL with spaces or NUL) is refused.
bool is_openable_url(std::string_view url);

// True for an address of the packed front end: scheme `vardel`, host `localhost`, no port and no
// user part. The page's commands and built-ins are taken only from such a page.
bool is_packed_page(std::string_view url);

}  // namespace vardel::desktop
