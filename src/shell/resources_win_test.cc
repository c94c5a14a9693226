// The program's resources, read back from an executable that carries them
// (this test links the same object library as the program).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qelto {
namespace {

std::wstring SelfPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::wstring(self, n);
}

// The first call measures the length including the terminating null, e.g. L"abc" gives n = 4 and a
// 3-character string; the second call fills it.
std::string Narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Raw bytes of a resource in this executable; an empty string when it is absent.
std::string ResourceText(LPCWSTR type, int id) {
  const HRSRC res = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
  if (res == nullptr) return "";
  const HGLOBAL data = ::LoadResource(nullptr, res);
  return std::string(static_cast<const char*>(::LockResource(data)), ::SizeofResource(nullptr, res));
}

#pragma pack(push, 2)
// Packing to 2 bytes makes this 14 bytes (four BYTEs, two WORDs, a DWORD, a WORD), the size of
// each entry in a group icon resource.
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(ResourcesWinTest, IconGroupHoldsSixSizesOf32Bits) {
  const HRSRC res = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(res, nullptr);
  const auto* data = static_cast<const BYTE*>(::LockResource(::LoadResource(nullptr, res)));
  ASSERT_NE(data, nullptr);
  // The group header is three WORDs (reserved, type, count), so the count sits at byte 4.
  const WORD count = *reinterpret_cast<const WORD*>(data + 4);
  ASSERT_EQ(count, 6);
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    GroupIconEntry e;
    // Entries follow the 6-byte header, 14 bytes each: entry 2 starts at byte 34.
    std::memcpy(&e, data + 6 + 14 * i, sizeof e);
    // A width byte of 0 stands for 256 in the icon format.
    sizes.push_back(e.width == 0 ? 256 : e.width);
    EXPECT_EQ(e.bitCount, 32);
    // Each image is there and loads as an icon of its size.
    const int size = sizes.back();
    HICON icon = static_cast<HICON>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bm{};
    ::GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }
  // The sizes as listed in the group, largest first.
  EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));
}

TEST(ResourcesWinTest, VersionBlockCarriesTheProductsStrings) {
  const std::wstring self = SelfPath();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(self.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(self.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // MAKELONG(0, 1) = 0x00010000: major 1 in the high word, minor 0 in the low word.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &len));
  ASSERT_GE(len, 4u);
  EXPECT_EQ(translation[0], 0x0000);  // neutral language
  EXPECT_EQ(translation[1], 1200);    // Unicode

  const struct {
    const wchar_t* name;
    std::string value;
  } strings[] = {
      {L"ProductName", "QeLTO Desktop"},
      {L"FileDescription", "QeLTO Desktop"},
      {L"ProductVersion", "1.0.0"},
      {L"FileVersion", "1.0.0.0"},
      {L"CompanyName", "qelto"},
      {L"Comments", "QeLTO Desktop 端口转发管理工具"},
  };
  for (const auto& s : strings) {
    // "000004b0" is language 0000 followed by code page 0x04b0 = 1200, matching the translation
    // checked above.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + s.name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &len))
        << Narrow(s.name);
    EXPECT_EQ(Narrow(value), s.value) << Narrow(s.name);
  }
}

TEST(ResourcesWinTest, ManifestAsksForWhatTheProgramNeeds) {
  // Type 24 is RT_MANIFEST; id 1 is the manifest the system applies to the process.
  const std::string manifest = ResourceText(MAKEINTRESOURCEW(24), 1);
  ASSERT_FALSE(manifest.empty());
  for (const char* needed : {
           R"(level="asInvoker")",
           ">PerMonitorV2</dpiAwareness>",
           ">true</dpiAware>",
           ">UTF-8</activeCodePage>",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
       }) {
    EXPECT_NE(manifest.find(needed), std::string::npos) << needed;
  }
}

// The system honours the manifest in a process that carries it.
TEST(ResourcesWinTest, ProcessRunsWithUtf8PerMonitorDpiAndCommonControls6) {
  // 65001 is the UTF-8 code page, which the manifest's activeCodePage selects.
  EXPECT_EQ(::GetACP(), 65001u);
  // Narrow calls now take UTF-8: a Chinese file name round-trips.
  wchar_t temp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::string dir = Narrow(temp) + "qelto-资源-" + std::to_string(::GetCurrentProcessId());
  // The ANSI function gets the UTF-8 name as is; it succeeds only if the active code page is
  // UTF-8.
  ASSERT_TRUE(::CreateDirectoryA(dir.c_str(), nullptr));
  EXPECT_NE(::GetFileAttributesA(dir.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(::RemoveDirectoryA(dir.c_str()));

  // Per-monitor DPI awareness (wine 8 reports version 2 as per-monitor, as
  // Windows 10 does through this call; without the manifest it is unaware).
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);

  // The process's activation context sends comctl32 to version 6, beside
  // the system's version 5.
  ACTCTX_SECTION_KEYED_DATA data{};
  data.cbSize = sizeof data;
  // Finds a redirection entry for comctl32.dll in the process's activation context.
  EXPECT_TRUE(::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION,
                                         L"comctl32.dll", &data));
  HMODULE comctl = ::LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(comctl, nullptr);
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(comctl, path, MAX_PATH);
  const std::string loaded = Narrow(std::wstring(path, n).c_str());
  // The side-by-side copy loads from a folder whose name contains "common-controls" and "_6.0.".
  EXPECT_NE(loaded.find("common-controls"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("_6.0."), std::string::npos) << loaded;
}

}  // namespace
}  // namespace qelto
