// The front end's pure parts: extension rules and the page height.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "frontend/converter.h"
#include "image/image_reader.h"
#include "test_support.h"

TEST(CommandLine, FindExtensionIsTheFirstDot) {
    struct Case {
        const char* name;
        const char* extension;  // null: none
    };
    for (const Case& c : {Case{"SUNSET.PIX", ".PIX"}, Case{"SUN.SET.PIX", ".SET.PIX"},
                          Case{"..\\SUNSET.PIX", "..\\SUNSET.PIX"},
                          Case{"D:\\MY.DIR\\SUNSET.PIX", ".DIR\\SUNSET.PIX"}, Case{"SUNSET.", "."},
                          Case{"SUNSET", nullptr}, Case{"", nullptr}}) {
        const char* found = find_extension(c.name);
        if (c.extension == nullptr) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_STREQ(found, c.extension) << c.name;
        }
    }
}

TEST(CommandLine, AnOutputsOwnExtensionIsInItsLastComponent) {
    struct Case {
        const char* name;
        const char* extension;  // null: none
    };
    for (const Case& c :
         {Case{"B.PIX", ".PIX"}, Case{"a.b.tga", ".tga"}, Case{"sub/../b.Bpx", ".Bpx"},
          Case{"/abs/dir.pix/OUT", nullptr}, Case{"d.pix/", nullptr}, Case{"OUT", nullptr},
          Case{"../OUT.PS", ".PS"}, Case{"x/.pix", ".pix"}, Case{"", nullptr}}) {
        const char* found = find_own_extension(c.name);
        if (c.extension == nullptr) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_STREQ(found, c.extension) << c.name;
        }
    }
}

TEST(CommandLine, AcceptedExtensions) {
    struct Case {
        const char* extension;
        int accepted;
    };
    for (const Case& c :
         {Case{".pix", 1}, Case{".PIX", 1}, Case{".Tga", 1}, Case{".bPx", 1}, Case{".TGA", 1},
          Case{".BPX", 1}, Case{".tgA", 1}, Case{".pi@", 0}, Case{".pi[", 0}, Case{".PI`", 0},
          Case{".PI{", 0}, Case{".pi", 0}, Case{".pixx", 0}, Case{".SET.PIX", 0}, Case{".", 0},
          Case{".p\xC9x", 0}, Case{".eps", 0}}) {
        EXPECT_EQ(is_image_extension(c.extension), c.accepted) << c.extension;
    }
    EXPECT_EQ(is_image_extension(nullptr), 0);
}

TEST(Page, HeightInTheRuleOrder) {
    EXPECT_EQ(page_height(512, 400, 800, 1024), 285.64453125);
    EXPECT_EQ(page_height(640, 480, 1024, 1024), 351.0);
    EXPECT_EQ(page_height(2, 2, 800, 1024), 365.625);
    EXPECT_EQ(page_height(3, 2, 800, 1024), 243.75);
    EXPECT_EQ(page_height(7, 0, 800, 1024), 0.0);
    EXPECT_FALSE(std::isfinite(page_height(0, 5, 800, 1024)));
    EXPECT_FALSE(std::isfinite(page_height(5, 5, 800, 0)));
    EXPECT_FALSE(std::isfinite(page_height(0, 0, 800, 1024)));
    EXPECT_LT(page_height(5, 5, 800, -32768), 0.0);  // negative: placed upside down, kept
}

// A range of columns and rows that does not start at 0: the prologue
// describes the range, and its rows hold the range's pixels.
TEST(Driver, ARangeOfTheImage) {
    TempDir dir;
    TgaFixture fixture = rgb_image(5, 4);  // pixel bytes i * 13, blue, green, red
    write_file(dir.file("in.pix"), fixture.build());
    ASSERT_EQ(image_open(dir.file("in.pix").c_str()), STATUS_OK);
    std::string output = dir.file("range.eps");
    std::string console;
    {
        ConsoleCapture capture;
        EXPECT_EQ(convert_image(output.c_str(), 1, 2, 3, 3), STATUS_OK);
        console = capture.text();
    }
    (void)image_close();
    EXPECT_EQ(console, "\rLine 2 \rLine 3 \r\n");
    std::string eps = read_file(output);
    EXPECT_NE(eps.find("\r\n/hline 9 string def \r\n3 2 8 [ 3 0 0 2 0 0 ] \r\n"),
              std::string::npos);
    std::string rows;
    for (int row = 2; row <= 3; ++row) {
        for (int column = 1; column <= 3; ++column) {
            std::size_t at = static_cast<std::size_t>((row * 5 + column) * 3);
            for (int channel : {2, 1, 0}) {  // stored blue, green, red
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02X",
                              fixture.pixels[at + static_cast<std::size_t>(channel)]);
                rows += digits;
            }
        }
        rows += "\r\n";
    }
    EXPECT_NE(eps.find("false 3 colorimage \r\n" + rows + "grestore "), std::string::npos) << eps;
}
