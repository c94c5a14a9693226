/*
 * Checks the embedded tables against their formats and against each other. ReadIco walks an ICO
 * directory with the byte readers and checks each entry against its image data. It serves both the
 * embedded tray icon and the Windows icon file read from disk. The page test ties index.html to
 * Find and PagePath, and the table tests pin PagePath and ContentTypeFor to worked cases.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace qelto {
namespace {

// ICO directories and BMP headers store integers little-endian, while PNG (Be32) stores them
// big-endian.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Holds the pixel size and bit depth from the directory, and whether the data starts with the PNG
// signature.
struct IcoEntry {
  int width, height, bitCount;
  bool png;
};

// Reads an ICO directory and checks that each entry's image data agrees with
// it (size, and for BMP entries the DIB header's width and bit depth).
std::vector<IcoEntry> ReadIco(std::span<const uint8_t> d) {
  std::vector<IcoEntry> out;
  EXPECT_GE(d.size(), 6u);
  if (d.size() < 6) return out;
  EXPECT_EQ(Le16(&d[0]), 0);
  EXPECT_EQ(Le16(&d[2]), 1);  // icon
  const int count = Le16(&d[4]);
  for (int i = 0; i < count; ++i) {
    // Entries of 16 bytes follow the 6-byte header, so entry 2 starts at 38.
    const size_t e = 6 + 16 * static_cast<size_t>(i);
    EXPECT_LE(e + 16, d.size());
    // Stops after a failed check so later reads stay inside the buffer.
    if (e + 16 > d.size()) break;
    // A zero byte in the width or height field means 256, so the largest Windows size reads as
    // 256.
    IcoEntry entry{d[e] ? d[e] : 256, d[e + 1] ? d[e + 1] : 256, Le16(&d[e + 6]), false};
    const uint32_t size = Le32(&d[e + 8]);
    const uint32_t offset = Le32(&d[e + 12]);
    // Widening to size_t before adding keeps the two 32-bit fields from wrapping.
    EXPECT_LE(static_cast<size_t>(offset) + size, d.size());
    if (static_cast<size_t>(offset) + size > d.size()) break;
    const uint8_t* img = &d[offset];
    entry.png = size >= 8 && std::memcmp(img, "\x89PNG", 4) == 0;
    if (entry.png) {
      // The width lies at byte 16, after the 8-byte signature, the 4-byte chunk length and the
      // "IHDR" type.
      EXPECT_EQ(static_cast<int>(Be32(img + 16)), entry.width);
      EXPECT_EQ(img[24], 8);  // bit depth
      EXPECT_EQ(img[25], 6);  // RGBA
    } else {
      EXPECT_EQ(static_cast<int>(Le32(img + 4)), entry.width);
      // The stored height covers the colour image plus its mask, so a 128-pixel entry records 256.
      EXPECT_EQ(static_cast<int>(Le32(img + 8)), entry.height * 2);  // XOR + AND mask
      EXPECT_EQ(Le16(img + 14), entry.bitCount);
    }
    out.push_back(entry);
  }
  return out;
}

TEST(ImageAssetsTest, TrayIconIsOne128PixelImageOf32Bits) {
  const EmbeddedFile* ico = ImageAssets().Find("app.ico");
  ASSERT_NE(ico, nullptr);
  std::vector<IcoEntry> entries = ReadIco(ico->bytes());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].width, 128);
  EXPECT_EQ(entries[0].height, 128);
  EXPECT_EQ(entries[0].bitCount, 32);
}

TEST(ImageAssetsTest, ApplicationImageIs48PixelRgbaPng) {
  const EmbeddedFile* png = ImageAssets().Find("app.png");
  ASSERT_NE(png, nullptr);
  // The signature (8), the IHDR length and type (8), its 13 data bytes and the CRC (4) make 33.
  ASSERT_GT(png->size, 33u);
  const uint8_t* d = png->data;
  EXPECT_EQ(std::memcmp(d, "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(std::memcmp(d + 12, "IHDR", 4), 0);
  EXPECT_EQ(Be32(d + 16), 48u);
  EXPECT_EQ(Be32(d + 20), 48u);
  EXPECT_EQ(d[24], 8);  // bits per channel
  EXPECT_EQ(d[25], 6);  // colour type: RGBA
}

TEST(ImageAssetsTest, WindowsIconGroupHasSixSizesOf32Bits) {
  // Reads the icon file from disk, since it is not in either table.
  std::ifstream in(QELTO_SHELL_ICONS_DIR "/windows/app.ico", std::ios::binary);
  ASSERT_TRUE(in);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<IcoEntry> entries = ReadIco(data);
  std::vector<int> sizes;
  for (const IcoEntry& e : entries) {
    sizes.push_back(e.width);
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.bitCount, 32) << e.width;
  }
  // The comparison is ordered, so the directory must list sizes from largest to smallest.
  EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));
}

TEST(PageAssetsTest, IndexAndEveryFileItLoadsAreLaidIn) {
  const AssetTable& page = PageAssets();
  const EmbeddedFile* index = page.Find("index.html");
  ASSERT_NE(index, nullptr) << "the front end was not built into the program";
  const std::string html(index->text());
  EXPECT_NE(html.find("id=\"app\""), std::string::npos);

  // Every script and style sheet the page names is in the table.
  std::regex ref(R"re((?:src|href)="\.?/?(assets/[^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    ++refs;
    const std::string path = (*it)[1];
    EXPECT_NE(page.Find(path), nullptr) << path;
  }
  EXPECT_GE(refs, 2) << "one script and one style sheet";
  // Nothing outside the page root.
  for (const EmbeddedFile& f : page.files()) {
    // Every stored name must come back unchanged with a "/" in front. This holds only if no name
    // has "..", a backslash, '?', '#' or a leading '/'.
    EXPECT_EQ(PagePath(std::string("/") + f.path), f.path);
  }
}

TEST(PagePathTest, Table) {
  struct Case {
    const char* request;
    const char* path;
  };
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/index.html?lang=en#top", "index.html"},
      {"/assets/index.js", "assets/index.js"},
      {"//assets/index.css", "assets/index.css"},
      {"/assets/index.js#x", "assets/index.js"},
      {"/?token=abc", "index.html"},
      {"/../etc/passwd", ""},
      {"/assets/../index.html", ""},
      {"/assets/..", ""},
      {"/a\\b", ""},
      {"/assets/..x.js", "assets/..x.js"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PagePath(c.request), c.path) << c.request;
  }
  // The explicit length keeps the NUL that would end a C string.
  EXPECT_EQ(PagePath(std::string_view("/a\0b", 4)), "");
}

TEST(ContentTypeTest, Table) {
  EXPECT_STREQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(ContentTypeFor("assets/index.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(ContentTypeFor("assets/index.css"), "text/css; charset=utf-8");
  EXPECT_STREQ(ContentTypeFor("assets/logo.svg"), "image/svg+xml");
  EXPECT_STREQ(ContentTypeFor("app.png"), "image/png");
  EXPECT_STREQ(ContentTypeFor("noext"), "application/octet-stream");
  // Only the final suffix counts, and ".bak" is in no entry.
  EXPECT_STREQ(ContentTypeFor("x.json.bak"), "application/octet-stream");
}

}  // namespace
}  // namespace qelto
