// SPDX-License-Identifier: Apache-2.0
// The resources of the built queldrin-scanner.exe, read back as Windows reads them: the version
// block that its properties show, and the application manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The scanner beside the test folder of the build: build/windows/tests/.. holds it.
std::wstring scanner_path() {
  // GetModuleFileNameW returns the count of characters copied, without the terminator, so the
  // second resize cuts the buffer to the path itself; a path that does not fit is cut off at the
  // buffer's size.
  std::wstring own(MAX_PATH * 4, L'\0');
  own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  return (std::filesystem::path(own).parent_path().parent_path() / L"queldrin-scanner.exe").wstring();
}

std::wstring version_value(const std::vector<unsigned char>& block, const wchar_t* name) {
  // Strings are looked up under this one language and code page key; a block that keeps them under
  // another key gives empty values.
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) return {};
  // The length counts the terminating null: "Queldrin Scanner" has 16 characters and comes back as
  // 17. The check for zero above keeps this subtraction from wrapping around.
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(VersionResourceTest, TheVersionBlockSaysWhatTheProgramIs) {
  const std::wstring path = scanner_path();
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_NE(size, 0U) << "no version block, error " << ::GetLastError();
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  EXPECT_EQ(version_value(block, L"ProductName"), L"Queldrin Scanner");
  EXPECT_EQ(version_value(block, L"OriginalFilename"), L"queldrin-scanner.exe");
  // The empty wide literal joins the macro's literal at compile time, so the macro must expand to
  // a string literal.
  EXPECT_EQ(version_value(block, L"FileVersion"), L"" QUELDRIN_VERSION_WIDE);
  EXPECT_EQ(version_value(block, L"ProductVersion"), L"" QUELDRIN_VERSION_WIDE);
  EXPECT_NE(version_value(block, L"FileDescription"), L"");
  EXPECT_NE(version_value(block, L"LegalCopyright").find(L"Apache License 2.0"), std::wstring::npos);

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query gives a pointer into block, not a copy, so block must outlive fixed.
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDU);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(VersionResourceTest, TheManifestDeclaresLongPathsAndTheSupportedWindows) {
  // Mapped as a data file, the scanner's resources can be read without running any of its code.
  const HMODULE scanner = ::LoadLibraryExW(scanner_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(scanner, nullptr);
  const HRSRC found = ::FindResourceW(scanner, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const auto* text = static_cast<const char*>(::LockResource(::LoadResource(scanner, found)));
  // The resource has no terminating null to rely on, so its size bounds the copy, which must be
  // made before FreeLibrary unmaps the text.
  const std::string manifest(text, ::SizeofResource(scanner, found));
  ::FreeLibrary(scanner);
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<"),
            std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  for (const char* windows : {"4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                              "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {
    // The id goes into the message because the checked expression reads the same on every pass.
    EXPECT_NE(manifest.find(windows), std::string::npos) << windows;
  }
}

}  // namespace
