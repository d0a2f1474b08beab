// Checks the Windows dependencies under wine: ICU's embedded converter data, libcurl with
// Schannel against a local HTTPS service, and googletest itself. Driven by scripts/windows/build.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Outcome of one decode call: utf8 is filled only when ok is true, otherwise error holds ICU's
// name for the status, which the tests compare as text.
struct Decoded {
  bool ok = false;
  std::string utf8;
  std::string error;
};

// Decodes strictly: a byte sequence that the code page does not define is an error.
Decoded decode(const char* codepage, const std::string& bytes) {
  Decoded result;
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_close runs on each return path. When the open fails the pointer is null, and unique_ptr
  // then skips the deleter.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(codepage, &status),
                                                               &ucnv_close);
  if (U_FAILURE(status)) {
    // The "open: " prefix tells a converter that could not be opened from bytes that it rejected,
    // whose error is the bare status name.
    result.error = std::string("open: ") + u_errorName(status);
    return result;
  }
  // By default ICU puts a substitution character in place of bad input and reports success. The
  // stop callback turns the same input into a failing status, which makes the decoding strict.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Two units for each input byte plus one for the terminator: 3 bytes get room for 7 units.
  std::vector<UChar> utf16(bytes.size() * 2 + 1);
  int32_t length = ucnv_toUChars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                                 bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    result.error = u_errorName(status);
    return result;
  }
  // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units. The single byte 0x80 of windows-1252 becomes one unit, gets a buffer of 4 and fills 3
  // of it (E2 82 AC).
  std::string utf8(static_cast<size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, utf16.data(), length,
              &status);
  if (U_FAILURE(status)) {
    result.error = u_errorName(status);
    return result;
  }
  // Cuts the spare room off, which would otherwise stay in the string as NUL bytes and break the
  // comparisons.
  utf8.resize(static_cast<size_t>(written));
  result.ok = true;
  result.utf8 = utf8;
  return result;
}

TEST(IcuData, DecodesAnsiTextStrictly) {
  Decoded text = decode("windows-1252", "caf\xE9 \x80 \x9F");
  ASSERT_TRUE(text.ok) << text.error;
  EXPECT_EQ(text.utf8, "caf\xC3\xA9 \xE2\x82\xAC \xC5\xB8");
  // ICU's windows-1252 defines all 256 bytes, as Windows does: 0x81, 0x8D, 0x8F, 0x90 and 0x9D
  // are the C1 controls of the same number.
  EXPECT_EQ(decode("windows-1252", "\x81").utf8, "\xC2\x81");

  struct Case {
    const char* codepage;
    std::string bytes;
    const char* error;
  };
  // Each row fails for a different reason, so the exact status name is compared and not merely the
  // failure.
  const Case errors[] = {
      {"windows-1253", "ab\xD2", "U_INVALID_CHAR_FOUND"},   // a byte the code page leaves out
      {"windows-932", "\x82\x20", "U_ILLEGAL_CHAR_FOUND"},   // a lead byte without its trail byte
      {"windows-932", "a\x82", "U_TRUNCATED_CHAR_FOUND"},    // the text ends inside a character
  };
  for (const Case& c : errors) {
    Decoded text = decode(c.codepage, c.bytes);
    EXPECT_FALSE(text.ok) << c.codepage;
    EXPECT_EQ(text.error, c.error) << c.codepage;
  }
}

TEST(IcuData, HasEveryAnsiCodePage) {
  struct Case {
    const char* codepage;
    std::string bytes;
    std::string utf8;
  };
  // One character per code page, chosen from outside ASCII because ASCII bytes would decode alike
  // in nearly all of these pages. The byte 0xC0, for instance, gives U+0410 in windows-1251 but
  // U+0104 in windows-1257.
  const Case cases[] = {
      {"windows-1250", "\x8A", "\xC5\xA0"},          {"windows-1251", "\xC0", "\xD0\x90"},
      {"windows-1252", "\x80", "\xE2\x82\xAC"},      {"windows-1253", "\xC1", "\xCE\x91"},
      {"windows-1254", "\xD0", "\xC4\x9E"},          {"windows-1255", "\xE0", "\xD7\x90"},
      {"windows-1256", "\xC7", "\xD8\xA7"},          {"windows-1257", "\xC0", "\xC4\x84"},
      {"windows-1258", "\xD0", "\xC4\x90"},          {"windows-874", "\xA1", "\xE0\xB8\x81"},
      {"windows-932", "\x82\xA0", "\xE3\x81\x82"},   {"windows-936", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"windows-949", "\xB0\xA1", "\xEA\xB0\x80"},   {"windows-950", "\xA4\xA4", "\xE4\xB8\xAD"},
      // A Windows set to "UTF-8 for worldwide language support" reports code page 65001.
      {"windows-65001", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    Decoded text = decode(c.codepage, c.bytes);
    EXPECT_TRUE(text.ok) << c.codepage << ": " << text.error;
    EXPECT_EQ(text.utf8, c.utf8) << c.codepage;
  }
  // Anything else was cut from the data.
  EXPECT_FALSE(decode("ibm-37", "a").ok);
}

// ICU compiles these property tables into its library code, so they work whatever the converter
// data holds. The samples sit on borders: superscript two is a digit but not a decimal one, and
// the em space is white space while the zero-width space is not.
TEST(IcuData, CharacterPropertiesNeedNoData) {
  EXPECT_EQ(u_charType(0x4E2D), U_OTHER_LETTER);
  EXPECT_EQ(u_getIntPropertyValue(0x00B2, UCHAR_NUMERIC_TYPE), U_NT_DIGIT);
  EXPECT_TRUE(u_isUWhiteSpace(0x2003));
  EXPECT_FALSE(u_isUWhiteSpace(0x200B));
  EXPECT_EQ(u_tolower(0x00C9), 0x00E9);
}

// Unset and empty variables both give "", since a std::string must not be built from a null
// pointer.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Result of one request; status stays 0 when no HTTP response arrived, as after a failed
// handshake.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;
};

// libcurl's write callback: the data has no terminating NUL, so the length is passed along.
// Returning any other number than the bytes received would make libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// Makes one blocking GET with a handle of its own, so no connection or setting carries over
// between tests. A non-empty resolve has the form host:port:address and replaces the DNS lookup
// for that host and port.
Fetched fetch(const std::string& url, const std::string& ca, const std::string& resolve = "") {
  Fetched result;
  char error[CURL_ERROR_SIZE] = "";
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // What the exporter sets for Windows: a private CA has no revocation data to check against.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // libcurl copies string options, so the temporary strings may die at the end of the statement.
  curl_easy_setopt(curl, CURLOPT_USERNAME, env("FOLVANE_SMOKE_USER").c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, env("FOLVANE_SMOKE_PASSWORD").c_str());
  // An empty string offers every encoding that libcurl was built with, and the body reaches append
  // already decoded.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  // Unlike strings, the list is not copied by libcurl; it has to live until the transfer is over
  // and is freed after it.
  curl_slist* hosts = nullptr;
  if (!resolve.empty()) {
    hosts = curl_slist_append(hosts, resolve.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, hosts);
  }
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  // The buffer stays empty unless libcurl has a detailed message; the general text for the code
  // stands in then.
  result.error = *error ? error : curl_easy_strerror(result.code);
  curl_slist_free_all(hosts);
  curl_easy_cleanup(curl);
  return result;
}

// A skip in SetUp keeps the test body from running, so without the service variable all tests of
// this fixture are skipped, the one on libcurl's build included.
class Https : public testing::Test {
 protected:
  void SetUp() override {
    if (env("FOLVANE_SMOKE_URL").empty()) GTEST_SKIP() << "no local service (FOLVANE_SMOKE_URL)";
  }
};

TEST_F(Https, BuiltWithSchannelZlibAndHttp2) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
  EXPECT_TRUE(info->features & CURL_VERSION_HTTP2);
}

// The host name is a *.folvane.localhost one, as in the end-to-end tests.
TEST_F(Https, GetsWithTheRightCa) {
  Fetched got = fetch(env("FOLVANE_SMOKE_URL"), env("FOLVANE_SMOKE_CA"));
  ASSERT_EQ(got.code, CURLE_OK) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("\"sites\""), std::string::npos) << got.body;
}

// The certificate is checked during the TLS handshake, before any HTTP request goes out, hence the
// empty body.
TEST_F(Https, RefusesAnotherCa) {
  Fetched got = fetch(env("FOLVANE_SMOKE_URL"), env("FOLVANE_SMOKE_OTHER_CA"));
  EXPECT_EQ(got.code, CURLE_PEER_FAILED_VERIFICATION) << got.error;
  EXPECT_TRUE(got.body.empty());
}

TEST_F(Https, RefusesAnotherHostName) {
  const std::string port = env("FOLVANE_SMOKE_PORT");
  Fetched got = fetch("https://smoke.folvane.invalid:" + port + "/api/v2/sites", env("FOLVANE_SMOKE_CA"),
                      "smoke.folvane.invalid:" + port + ":127.0.0.1");
  EXPECT_EQ(got.code, CURLE_PEER_FAILED_VERIFICATION) << got.error;
  EXPECT_TRUE(got.body.empty());
}

}  // namespace
