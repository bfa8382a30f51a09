// SPDX-License-Identifier: Apache-2.0
// The path forms on Windows: UTF-16 paths and narrow text in the file-system code page, converted
// strictly, so a name is never replaced by a look-alike that could name another file.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <locale.h>

#include <climits>

#include "walk/code_page_windows.h"

namespace queldrin {
namespace code_pages {
namespace {

constexpr DWORD no_mapping_error = ERROR_NO_UNICODE_TRANSLATION;  // 1113

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::error_code too_long() {
  return std::make_error_code(std::errc::invalid_argument);
}

// The narrow form, or the code of the failure. A character that the code page would write as
// its default character or as a look-alike has no exact form, whatever the flags achieved: the
// text must also convert back to the very same path.
std::error_code try_native_to_narrow(native_view path, unsigned code_page, std::string& narrow) {
  narrow.clear();
  if (path.empty()) return {};
  if (path.size() > INT_MAX) return too_long();
  const int length = static_cast<int>(path.size());
  const bool is_utf8 = code_page == utf8;
  const DWORD flags = is_utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  BOOL* const used_default_flag = is_utf8 ? nullptr : &used_default;
  const int size = ::WideCharToMultiByte(code_page, flags, path.data(), length, nullptr, 0, nullptr,
                                         used_default_flag);
  if (size == 0) return last_error();
  narrow.resize(static_cast<std::size_t>(size));
  if (::WideCharToMultiByte(code_page, flags, path.data(), length, narrow.data(), size, nullptr,
                            used_default_flag) == 0) {
    return last_error();
  }
  if (used_default) return {static_cast<int>(no_mapping_error), std::system_category()};
  return {};
}

std::error_code try_narrow_to_native(std::string_view narrow, unsigned code_page, native_path& path) {
  path.clear();
  if (narrow.empty()) return {};
  if (narrow.size() > INT_MAX) return too_long();
  const int length = static_cast<int>(narrow.size());
  const int size = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, narrow.data(), length, nullptr, 0);
  if (size == 0) return last_error();
  path.resize(static_cast<std::size_t>(size));
  if (::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, narrow.data(), length, path.data(), size) == 0) {
    return last_error();
  }
  return {};
}

std::error_code try_exact_narrow(native_view path, unsigned code_page, std::string& narrow) {
  if (const std::error_code code = try_native_to_narrow(path, code_page, narrow)) return code;
  native_path round_trip;
  if (try_narrow_to_native(narrow, code_page, round_trip) || round_trip != path) {
    return {static_cast<int>(no_mapping_error), std::system_category()};
  }
  return {};
}

bool is_high_surrogate(native_char unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(native_char unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

unsigned file_system_code_page() {
  if (::___lc_codepage_func() == utf8) return utf8;
  return ::AreFileApisANSI() ? ::GetACP() : ::GetOEMCP();
}

native_path narrow_to_native_in(std::string_view narrow_text, unsigned code_page) {
  native_path path;
  if (const std::error_code code = try_narrow_to_native(narrow_text, code_page, path)) {
    throw path_conversion_error::of_narrow(code, narrow_text);
  }
  return path;
}

std::string native_to_narrow_in(native_view path, unsigned code_page) {
  std::string narrow;
  if (const std::error_code code = try_exact_narrow(path, code_page, narrow)) {
    throw path_conversion_error::of_native(code, path);
  }
  return narrow;
}

}  // namespace code_pages

native_path narrow_to_native(std::string_view narrow_text) {
  return code_pages::narrow_to_native_in(narrow_text, code_pages::file_system_code_page());
}

std::string native_to_narrow(native_view path) {
  return code_pages::native_to_narrow_in(path, code_pages::file_system_code_page());
}

void assign_narrow_form(native_view path, std::string& narrow_text) {
  narrow_text = native_to_narrow(path);
}

narrow_form_encoding current_narrow_form_encoding() {
  const unsigned code_page = code_pages::file_system_code_page();
  narrow_form_encoding encoding;
  encoding.is_utf8 = code_page == code_pages::utf8;
  CPINFO info{};
  if (encoding.is_utf8 || !::GetCPInfo(code_page, &info)) return encoding;
  // The lead bytes come as pairs of range bounds, ended by a pair of zeros.
  for (std::size_t range = 0; range + 1 < MAX_LEADBYTES && info.LeadByte[range] != 0; range += 2) {
    for (unsigned byte = info.LeadByte[range]; byte <= info.LeadByte[range + 1]; ++byte) encoding.lead_bytes.set(byte);
  }
  return encoding;
}

void for_each_narrow_part(native_view path, const std::function<void(std::string_view)>& on_text,
                          const std::function<void(char32_t)>& on_unmapped) {
  const unsigned code_page = code_pages::file_system_code_page();
  std::string narrow;
  if (!code_pages::try_exact_narrow(path, code_page, narrow)) {
    on_text(narrow);
    return;
  }
  // One character at a time: a surrogate pair is one character, an unpaired surrogate is its own.
  std::string run;
  for (std::size_t i = 0; i < path.size();) {
    const bool is_pair = code_pages::is_high_surrogate(path[i]) && i + 1 < path.size() &&
                         code_pages::is_low_surrogate(path[i + 1]);
    const native_view character = path.substr(i, is_pair ? 2 : 1);
    i += character.size();
    if (!code_pages::try_exact_narrow(character, code_page, narrow)) {
      run += narrow;
      continue;
    }
    if (!run.empty()) on_text(run);
    run.clear();
    const char32_t code_point =
        is_pair ? 0x10000 + ((char32_t(character[0]) - 0xD800) << 10) + (char32_t(character[1]) - 0xDC00)
                : char32_t(character[0]);
    on_unmapped(code_point);
  }
  if (!run.empty()) on_text(run);
}

}  // namespace queldrin
