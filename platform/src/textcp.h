// Internal text helpers of the layer: the ANSI code page and the UTF-8 coders behind the public forms.
#pragma once
#include "qorwin/types.h"
#include <string>
#include <string_view>

// The machine's ANSI code page, which CP_ACP, CP_OEMCP and CP_THREAD_ACP stand for: 65001 unless
// TOLVAN_ACP names another supported page.
UINT qor_ansi_code_page();
// Whether MultiByteToWideChar and WideCharToMultiByte know the page.
bool qor_code_page_supported(UINT cp);

namespace qor::text {

// UTF-8 to UTF-16, appended to out. strict: stops at the first invalid sequence and returns false.
// Otherwise each maximal invalid subsequence becomes U+FFFD, and the result is false when that happened.
bool decode_utf8(std::string_view in, std::u16string& out, bool strict);
// UTF-16 to UTF-8, appended to out; a lone surrogate stops a strict run (false) or becomes U+FFFD.
bool encode_utf8(std::u16string_view in, std::string& out, bool strict);

} // namespace qor::text
