// The inline scripts of a built HTML page, as the window's content security policy hashes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vardel::desktop {

// The text of every `script` element without a `src` attribute, in document order, exactly as
// it stands between the opening and the closing tag. Tag and attribute names are matched without
// regard to case; an element without a closing tag runs to the end of the page.
std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-<standard base64 with padding>'" of the bytes.
std::string sha256_source(std::string_view bytes);

}  // namespace vardel::desktop
