/*
 * Checks the text rules applied to a download's address: the local name taken from it, whether its
 * scheme may be fetched, and the form in which it is requested.
 */
#include <gtest/gtest.h>

#include "service/downloads.h"

namespace folvane::service {
namespace {

TEST(DownloadNames, LastSlashOfTheWholeAddressThenCutAtQuery) {
    // The last slash is sought before the query is cut, so one inside the query counts:
    // "b.png?x=1/2" gives "2". Neither "#" nor a percent escape is treated specially.
    struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://h/a/b.png", "b.png"},
        {"https://h/a/b.png?x=1/2", "2"},
        {"https://h/a/b.png?x=1", "b.png"},
        {"https://h/a/Quick%20Start.pdf?v=3", "Quick%20Start.pdf"},
        {"https://h/a/b.png#frag", "b.png#frag"},
        // Made safe as a path component by the caller.
        {"https://h/a/", ""},
        {"https://h/a/..", ".."},
        {"https://h/a/.?x", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(local_name(c.url), c.name) << c.url;
}

TEST(DownloadNames, OnlyHttpAndHttpsAreFetched) {
    for (const char* url : {"https://h/a", "http://h/a", "HTTPS://h/a", "hTtP://h/a"}) EXPECT_TRUE(is_fetchable_address(url)) << url;
    // A bare "https" and the scheme-relative "//h/a" fail too: the address itself must carry a
    // full scheme prefix.
    for (const char* url : {"ftp://h/a", "file:///etc/passwd", "data:text/plain,x", "//h/a", "https", ""})
        EXPECT_FALSE(is_fetchable_address(url)) << url;
}

TEST(DownloadNames, AddressSentWithoutFragmentAndWithUnsafeBytesEncoded) {
    EXPECT_EQ(request_address("https://h/a b.png#top"), "https://h/a%20b.png");
    // Existing escapes stay as they are; encoding their percent sign again would turn "%41" into
    // "%2541".
    EXPECT_EQ(request_address("https://h/\xC3\xA9.png?q=%41"), "https://h/%C3%A9.png?q=%41");
    EXPECT_EQ(request_address("https://h/a\tb\x7f"), "https://h/a%09b%7F");
    // Everything else goes out as given, dot segments and reserved characters included.
    EXPECT_EQ(request_address("https://h/./a/../b?x=%2F&y=[1]"), "https://h/./a/../b?x=%2F&y=[1]");
}

}  // namespace
}  // namespace folvane::service
