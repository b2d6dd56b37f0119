#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qv {
namespace {

// The file the build embedded; the program itself never reads it.
std::string status_page_file() {
    std::ifstream in(QV_STATUS_PAGE_FILE, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StatusPageAssetTest, TableHoldsExactlyThePage) {
    const std::string page = status_page_file();
    ASSERT_FALSE(page.empty()) << QV_STATUS_PAGE_FILE;
    const auto table = asset_table();
    ASSERT_EQ(table.size(), 1U);
    EXPECT_EQ(table[0].key, "/index.html");
    EXPECT_EQ(table[0].bytes, page);
    EXPECT_EQ(table[0].content_type, "text/html");
}

class StatusPageFallbackTest : public ::testing::TestWithParam<const char*> {};

// No path is answered with "not found": each gives the one page.
TEST_P(StatusPageFallbackTest, EveryPathGivesThePage) {
    const Asset& asset = asset_for_path(GetParam());
    EXPECT_EQ(asset.key, "/index.html");
    EXPECT_EQ(asset.bytes, status_page_file());
    EXPECT_EQ(asset.content_type, "text/html");
}

INSTANTIATE_TEST_SUITE_P(Paths, StatusPageFallbackTest,
                         ::testing::Values("/index.html", "/index", "/", "", "/favicon.ico", "/index.htm",
                                           "/INDEX.HTML", "/sub/index.html", "index.html", "/index.html.html"));

}  // namespace
}  // namespace qv
