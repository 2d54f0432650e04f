#include "zorva/base/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::parse_url;

std::string show(std::optional<std::string_view> v) {
    return v ? "\"" + std::string(*v) + "\"" : std::string("(none)");
}

// ------------------------------------------------------------------ components
// Rows whose parts matter to the checks callers run on a parsed URL: the redirect URL of the
// sign-in flow, issuer and control-plane addresses, provider endpoints, pairing links.

constexpr int kNoPort = -1;

struct ComponentRow {
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;  // nullptr: no host at all
    int port;          // kNoPort: absent or the scheme's default
    const char* path;
    const char* query;     // nullptr: no query
    const char* fragment;  // nullptr: no fragment
};

const ComponentRow kComponentRows[] = {
    // The sign-in redirect and its look-alikes: the host of a custom scheme keeps its case,
    // the scheme does not, and a query or fragment leaves host and path alone.
    {"vorlan-zorva://oauth/callback?code=x&state=y", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", "code=x&state=y", nullptr},
    {"VORLAN-ZORVA://oauth/callback?code=x#frag", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", "code=x", "frag"},
    {"Vorlan-Zorva://oauth/callback", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", nullptr, nullptr},
    {"vorlan-zorva://oauth/callback/", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback/", nullptr, nullptr},
    {"vorlan-zorva://OAUTH/callback", "vorlan-zorva", "", "", "OAUTH", kNoPort, "/callback", nullptr, nullptr},
    {"vorlan-zorva://Oauth/Callback", "vorlan-zorva", "", "", "Oauth", kNoPort, "/Callback", nullptr, nullptr},
    {"vorlan-zorva://user@oauth/callback", "vorlan-zorva", "user", "", "oauth", kNoPort, "/callback", nullptr, nullptr},
    {"vorlan-zorva://:pw@oauth/callback", "vorlan-zorva", "", "pw", "oauth", kNoPort, "/callback", nullptr, nullptr},
    {"vorlan-zorva://@oauth/callback", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", nullptr, nullptr},
    {"vorlan-zorva://oauth:8080/callback", "vorlan-zorva", "", "", "oauth", 8080, "/callback", nullptr, nullptr},
    {"vorlan-zorva://oauth:0/callback", "vorlan-zorva", "", "", "oauth", 0, "/callback", nullptr, nullptr},
    {"vorlan-zorva://oauth:/callback", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", nullptr, nullptr},
    {"vorlan-zorva://oauth/callback#", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", nullptr, ""},
    {"vorlan-zorva://oauth/./callback", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", nullptr, nullptr},
    {"vorlan-zorva://oauth/x/../callback", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", nullptr, nullptr},
    {"vorlan-zorva://oauth/%63allback", "vorlan-zorva", "", "", "oauth", kNoPort, "/%63allback", nullptr, nullptr},
    {"vorlan-zorva://oauth\\callback", nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    {"vorlan-zorva:oauth/callback", "vorlan-zorva", "", "", nullptr, kNoPort, "oauth/callback", nullptr, nullptr},
    {"vorlan-zorva:/oauth/callback", "vorlan-zorva", "", "", nullptr, kNoPort, "/oauth/callback", nullptr, nullptr},
    {"vorlan-zorva://oauth/callback?state=a'b%20c d", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", "state=a'b%20c%20d", nullptr},
    {"  vorlan-zorva://oauth/callback?code=x\n", "vorlan-zorva", "", "", "oauth", kNoPort, "/callback", "code=x", nullptr},
    // Pairing links carry their payload in the fragment.
    {"vorlan-zorva://pair#eyJ0b2tlbiI6IngifQ", "vorlan-zorva", "", "", "pair", kNoPort, "", nullptr, "eyJ0b2tlbiI6IngifQ"},
    {"vorlan-zorva://pair#", "vorlan-zorva", "", "", "pair", kNoPort, "", nullptr, ""},
    {"vorlan-zorva://pair#a b<c>`", "vorlan-zorva", "", "", "pair", kNoPort, "", nullptr, "a%20b%3Cc%3E%60"},
    // Issuer addresses.
    {"https://issuer.example.com/api/vorlan-auth", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"HTTPS://Issuer.Example.COM/api/vorlan-auth", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"https://issuer.example.com/api/vorlan-auth/more", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth/more", nullptr, nullptr},
    {"https://issuer.example.com/api/vorlan-auth?", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", "", nullptr},
    {"https://issuer.example.com/api/vorlan-auth#", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, ""},
    {"https://user@issuer.example.com/api/vorlan-auth", "https", "user", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"https://:secret@issuer.example.com/api/vorlan-auth", "https", "", "secret", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"https://issuer.example.com:8443/api/vorlan-auth", "https", "", "", "issuer.example.com", 8443, "/api/vorlan-auth", nullptr, nullptr},
    {"https://issuer.example.com:443/api/vorlan-auth", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"https://issuer.example.com/api/Vorlan-Auth", "https", "", "", "issuer.example.com", kNoPort, "/api/Vorlan-Auth", nullptr, nullptr},
    {"https://issuer.example.com/api/%76orlan-auth", "https", "", "", "issuer.example.com", kNoPort, "/api/%76orlan-auth", nullptr, nullptr},
    {"https://issuer.example.com/x/../api/./vorlan-auth", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"https://issuer.example.com/api/vorlan-auth/%2e%2E", "https", "", "", "issuer.example.com", kNoPort, "/api/", nullptr, nullptr},
    {"https://issuer.example.com\\api\\vorlan-auth", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"https:///api/vorlan-auth", "https", "", "", "api", kNoPort, "/vorlan-auth", nullptr, nullptr},
    {"https:issuer.example.com/api/vorlan-auth", "https", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"http://issuer.example.com/api/vorlan-auth", "http", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"ftp://issuer.example.com:21/api/vorlan-auth", "ftp", "", "", "issuer.example.com", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    {"https://localhost/api/vorlan-auth", "https", "", "", "localhost", kNoPort, "/api/vorlan-auth", nullptr, nullptr},
    // Control-plane origins: a bare origin gets the path "/".
    {"https://control.example.com", "https", "", "", "control.example.com", kNoPort, "/", nullptr, nullptr},
    {"https://control.example.com/", "https", "", "", "control.example.com", kNoPort, "/", nullptr, nullptr},
    {"https://control.example.com/.", "https", "", "", "control.example.com", kNoPort, "/", nullptr, nullptr},
    {"https://control.example.com/v1", "https", "", "", "control.example.com", kNoPort, "/v1", nullptr, nullptr},
    {"https://control.example.com//", "https", "", "", "control.example.com", kNoPort, "//", nullptr, nullptr},
    {"https://control.example.com:443", "https", "", "", "control.example.com", kNoPort, "/", nullptr, nullptr},
    {"https://control.example.com?", "https", "", "", "control.example.com", kNoPort, "/", "", nullptr},
    // GitHub installation links.
    {"https://github.com/apps/my-app/installations/new", "https", "", "", "github.com", kNoPort, "/apps/my-app/installations/new", nullptr, nullptr},
    {"https://GitHub.com/apps/My%41pp/installations/new", "https", "", "", "github.com", kNoPort, "/apps/My%41pp/installations/new", nullptr, nullptr},
    // Provider endpoints: loopback over http in its various spellings.
    {"https://openrouter.ai/api/v1", "https", "", "", "openrouter.ai", kNoPort, "/api/v1", nullptr, nullptr},
    {"https://api.example.com:8443/v1///", "https", "", "", "api.example.com", 8443, "/v1///", nullptr, nullptr},
    {"http://localhost:11434/v1", "http", "", "", "localhost", 11434, "/v1", nullptr, nullptr},
    {"http://LOCALHOST/v1", "http", "", "", "localhost", kNoPort, "/v1", nullptr, nullptr},
    {"http://localhost.:80/", "http", "", "", "localhost.", kNoPort, "/", nullptr, nullptr},
    {"http://localhost:80/", "http", "", "", "localhost", kNoPort, "/", nullptr, nullptr},
    {"http://127.0.0.1:8080", "http", "", "", "127.0.0.1", 8080, "/", nullptr, nullptr},
    {"http://127.1/", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
    {"http://0x7f.1/", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
    {"http://0177.0.0.1/", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
    {"http://2130706433/", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
    {"http://127.0.0.1./", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
    {"http://[::1]:1234/v1", "http", "", "", "[::1]", 1234, "/v1", nullptr, nullptr},
    {"http://[0:0:0:0:0:0:0:1]/", "http", "", "", "[::1]", kNoPort, "/", nullptr, nullptr},
    {"http://[::0:1]", "http", "", "", "[::1]", kNoPort, "/", nullptr, nullptr},
    {"http://user:pw@localhost/", "http", "user", "pw", "localhost", kNoPort, "/", nullptr, nullptr},
    {"http://localhost/v1?", "http", "", "", "localhost", kNoPort, "/v1", "", nullptr},
    {"http://localhost/v1#", "http", "", "", "localhost", kNoPort, "/v1", nullptr, ""},
    // Opaque paths have no host.
    {"mailto:x", "mailto", "", "", nullptr, kNoPort, "x", nullptr, nullptr},
    {"mailto:Some One <x@example.com>?subject=hi#f", "mailto", "", "", nullptr, kNoPort, "Some One <x@example.com>", "subject=hi", "f"},
    {"data:text/plain,a\x01" "b", "data", "", "", nullptr, kNoPort, "text/plain,a%01b", nullptr, nullptr},
    // Hierarchical non-special URLs may have an empty host.
    {"foo:///bar", "foo", "", "", "", kNoPort, "/bar", nullptr, nullptr},
    {"file:///tmp/a b", "file", "", "", "", kNoPort, "/tmp/a%20b", nullptr, nullptr},
};

TEST(UrlComponents, TableOfCases) {
    for (const auto& row : kComponentRows) {
        SCOPED_TRACE(row.input);
        auto url = parse_url(row.input);
        if (!row.scheme) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->scheme(), row.scheme);
        EXPECT_EQ(url->username(), row.username);
        EXPECT_EQ(url->password(), row.password);
        EXPECT_EQ(url->has_host(), row.host != nullptr);
        if (row.host) {
            EXPECT_EQ(url->host(), row.host);
        }
        EXPECT_EQ(url->port().has_value(), row.port != kNoPort);
        if (row.port != kNoPort && url->port()) {
            EXPECT_EQ(*url->port(), row.port);
        }
        EXPECT_EQ(url->path(), row.path);
        EXPECT_EQ(show(url->query()), show(row.query ? std::optional<std::string_view>(row.query) : std::nullopt));
        EXPECT_EQ(show(url->fragment()), show(row.fragment ? std::optional<std::string_view>(row.fragment) : std::nullopt));
        // Serialisation is stable: what we print reads back as the same URL.
        auto again = parse_url(url->href());
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(*again, *url);
    }
}

// ------------------------------------------------------------------ serialisation
// input (relative to base when given) -> href, or failure (href nullptr).

struct HrefRow {
    const char* input;
    const char* href;
    const char* base = nullptr;
};

const HrefRow kHrefRows[] = {
    // Schemes.
    {"HTTP://example.com", "http://example.com/"},
    {"a+b-c.d:x", "a+b-c.d:x"},
    {"1http://x", nullptr},
    {"http:", nullptr},
    {"https://", nullptr},
    {"http:/example.com/", "http://example.com/"},
    {"http:\\\\example.com\\", "http://example.com/"},
    {"", nullptr},
    {"   ", nullptr},
    {"//example.com", nullptr},
    {"mcp", nullptr},
    {"/callback", nullptr},
    // Whitespace: C0 controls and spaces trimmed, tabs and newlines dropped anywhere.
    {"  \t http://example.com/ \n ", "http://example.com/"},
    {"\x01http://example.com/\x1f", "http://example.com/"},
    {"ht\ttp://exa\nmple.com/p\ra/th", "http://example.com/pa/th"},
    {"http://example.com/ a", "http://example.com/%20a"},
    // Hosts.
    {"http://EXAMPLE.com/", "http://example.com/"},
    {"http://ex%41mple.com/", "http://example.com/"},
    {"http://example.com./", "http://example.com./"},
    {"http://a_b.example/", "http://a_b.example/"},
    {"http://ex%2fample.com/", nullptr},
    {"http://exa%mple.com/", nullptr},
    {"http://exa mple.com/", nullptr},
    {"http://a<b/", nullptr},
    {"http://a^b/", nullptr},
    {"http://a|b/", nullptr},
    {"http://a%00b/", nullptr},
    {"http://a\x7f" "b/", nullptr},
    {"http://\xC3\xA9.example/", nullptr},
    {"http://%C3%A9.example/", nullptr},
    {"http://user@/", nullptr},
    {"http://:80/", nullptr},
    {"http://@/", nullptr},
    {"foo://a%20b/", "foo://a%20b/"},
    {"foo://\xC3\xA9/", "foo://%C3%A9/"},
    {"foo://a\x7f" "b/", "foo://a%7Fb/"},
    {"foo://EXAMPLE/", "foo://EXAMPLE/"},
    {"foo://a b/", nullptr},
    {"foo://a<b/", nullptr},
    {"foo://", "foo://"},
    {"foo://:1/", nullptr},
    // IPv4 number forms.
    {"http://0x7F.0.0.1/", "http://127.0.0.1/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://0/", "http://0.0.0.0/"},
    {"http://1.2.65535/", "http://1.2.255.255/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://0xffffffff/", "http://255.255.255.255/"},
    {"http://037777777777/", "http://255.255.255.255/"},
    {"http://0x4.example/", "http://0x4.example/"},
    {"http://4294967296/", nullptr},
    {"http://0x100000000/", nullptr},
    {"http://99999999999999999999999/", nullptr},
    {"http://256.0.0.1/", nullptr},
    {"http://1.2.3.256/", nullptr},
    {"http://1.2.65536/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://09.0.0.1/", nullptr},
    {"http://1.2.3.09/", nullptr},
    {"http://0xg.1/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://foo.0x4/", nullptr},
    {"http://1..2/", nullptr},
    {"http://256", "http://0.0.1.0/"},
    {"http://999999999", "http://59.154.201.255/"},
    {"http://0x.0x.0", "http://0.0.0.0/"},
    {"http://1.1.1.1.", "http://1.1.1.1/"},
    {"http://1.1.1.1..", "http://1.1.1.1../"},
    {"http://0..0x300/", nullptr},
    {"http://2001::1]", nullptr},
    {"foo://0x7f.1/", "foo://0x7f.1/"},
    // IPv6.
    {"http://[1:0:0:0:0:0:0:8]/", "http://[1::8]/"},
    {"http://[1:0:0:1:0:0:0:8]/", "http://[1:0:0:1::8]/"},
    {"http://[1:0:0:2:0:0:3:8]/", "http://[1::2:0:0:3:8]/"},
    {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
    {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
    {"http://[::]/", "http://[::]/"},
    {"http://[ABCD::EF]/", "http://[abcd::ef]/"},
    {"http://[0001:02:003::]/", "http://[1:2:3::]/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://[::127.0.0.1]:8080/", "http://[::7f00:1]:8080/"},
    {"foo://[::1]/", "foo://[::1]/"},
    {"http://[::1]x/", nullptr},
    {"http://[::1/", nullptr},
    {"http://[]/", nullptr},
    {"http://[:1]/", nullptr},
    {"http://[::1:]/", nullptr},
    {"http://[1::2::3]/", nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
    {"http://[1:2:3:4:5:6:7]/", nullptr},
    {"http://[12345::]/", nullptr},
    {"http://[::1.2.3.4x]/", nullptr},
    {"http://[::01.2.3.4]/", nullptr},
    {"http://[::1.2.3]/", nullptr},
    {"http://[::1.2.3.256]/", nullptr},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr},
    {"http://[::%31]/", nullptr},
    // Ports.
    {"http://example.com:65535/", "http://example.com:65535/"},
    {"http://example.com:0080/", "http://example.com/"},
    {"http://example.com:00000000000000000000443/", "http://example.com:443/"},
    {"http://example.com:/", "http://example.com/"},
    {"http://example.com:", "http://example.com/"},
    {"ws://example.com:80/", "ws://example.com/"},
    {"wss://example.com:443/", "wss://example.com/"},
    {"wss://example.com:80/", "wss://example.com:80/"},
    {"https://example.com:80/", "https://example.com:80/"},
    {"ftp://example.com:21/", "ftp://example.com/"},
    {"http://example.com:65536/", nullptr},
    {"http://example.com:99999999999999999999/", nullptr},
    {"http://example.com:8a/", nullptr},
    {"http://example.com:-1/", nullptr},
    {"http://example.com: 1/", nullptr},
    // Paths: dot segments, percent-encoding, backslashes.
    {"http://example.com/a/b/../c/./d", "http://example.com/a/c/d"},
    {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
    {"http://example.com/a/.%2e/b", "http://example.com/b"},
    {"http://example.com/a/%2e/b", "http://example.com/a/b"},
    {"http://example.com/../../x", "http://example.com/x"},
    {"http://example.com/a/..", "http://example.com/"},
    {"http://example.com/a/.", "http://example.com/a/"},
    {"http://example.com/a/...", "http://example.com/a/..."},
    {"http://example.com/a%2fb", "http://example.com/a%2fb"},
    {"http://example.com\\a\\..\\b", "http://example.com/b"},
    {"http://example.com/\"<>`{}^| ", "http://example.com/%22%3C%3E%60%7B%7D%5E|"},
    {"http://example.com/\xC3\xA9", "http://example.com/%C3%A9"},
    {"http://example.com/%zz%", "http://example.com/%zz%"},
    {"foo:/a/../b", "foo:/b"},
    {"foo://h/a\\b", "foo://h/a\\b"},
    {"foo:/.//p", "foo:/.//p"},
    {"foo:/..//p", "foo:/.//p"},
    // Userinfo.
    {"http://us er:p@ss@example.com/", "http://us%20er:p%40ss@example.com/"},
    {"http://a:b:c@example.com/", "http://a:b%3Ac@example.com/"},
    {"http://@example.com/", "http://example.com/"},
    {"http://:@example.com/", "http://example.com/"},
    {"http://a;=[]@example.com/", "http://a%3B%3D%5B%5D@example.com/"},
    {"http://%41:%42@example.com/", "http://%41:%42@example.com/"},
    {"http://user:pass@example.com:8080/p?q#f", "http://user:pass@example.com:8080/p?q#f"},
    {"http::@c:29", "http://c:29/"},
    // Query and fragment encode sets (the special query set adds the apostrophe).
    {"http://example.com/?a b'\"<>#x y`\"<>'", "http://example.com/?a%20b%27%22%3C%3E#x%20y%60%22%3C%3E'"},
    {"foo://h/?a b'\"<>", "foo://h/?a%20b'%22%3C%3E"},
    {"http://example.com/?\xC3\xA9#\xC3\xA9", "http://example.com/?%C3%A9#%C3%A9"},
    {"http://example.com/?a#b#c", "http://example.com/?a#b#c"},
    {"http://example.com/?%zz", "http://example.com/?%zz"},
    // Opaque paths.
    {"mailto:x", "mailto:x"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"sc: a b?q", "sc: a b?q"},
    {"sc: a b ?q", "sc: a b%20?q"},
    {"sc: a b", "sc: a b"},
    {"sc:\xC3\xA9", "sc:%C3%A9"},
    // File URLs.
    {"file://localhost/etc/hosts", "file:///etc/hosts"},
    {"file://HOST/x", "file://host/x"},
    {"file:c:\\x", "file:///c:/x"},
    {"file:///C|/x", "file:///C:/x"},
    {"file://C:/x", "file:///C:/x"},
    {"file:///C:/../..", "file:///C:/"},
    {"file:/x", "file:///x"},
    {"file:..", "file:///"},
    {"file://localhost", "file:///"},
    {"file://example:1/", nullptr},
    {"file://[1::8]/C:/", "file://[1::8]/C:/"},
    // Input must be UTF-8.
    {"http://example.com/\xff", nullptr},
    {"foo:\xC0\x80", nullptr},
    // Relative references.
    {"c", "https://example.com/a/c", "https://example.com/a/b?q#f"},
    {"../c", "https://example.com/c", "https://example.com/a/b?q#f"},
    {"../../../c", "https://example.com/c", "https://example.com/a/b?q#f"},
    {"/c", "https://example.com/c", "https://example.com/a/b?q#f"},
    {"\\c", "https://example.com/c", "https://example.com/a/b?q#f"},
    {"?x", "https://example.com/a/b?x", "https://example.com/a/b?q#f"},
    {"#y", "https://example.com/a/b?q#y", "https://example.com/a/b?q#f"},
    {"", "https://example.com/a/b?q", "https://example.com/a/b?q#f"},
    {".", "https://example.com/a/", "https://example.com/a/b?q#f"},
    {"//other.org/p", "https://other.org/p", "https://example.com/a/b?q#f"},
    {"https:c", "https://example.com/a/c", "https://example.com/a/b?q#f"},
    {"http:c", "http://c/", "https://example.com/a/b?q#f"},
    {"wss://h/x", "wss://h/x", "https://example.com/a/b?q#f"},
    {"c", "https://u:p@example.com:8443/c", "https://u:p@example.com:8443/b"},
    {"oauth2/authorize", "https://issuer.example.com/api/vorlan-auth/oauth2/authorize",
     "https://issuer.example.com/api/vorlan-auth/"},
    {"oauth2/authorize", "https://issuer.example.com/api/oauth2/authorize",
     "https://issuer.example.com/api/vorlan-auth"},
    {"callback", "vorlan-zorva://oauth/callback", "vorlan-zorva://oauth/x"},
    {"//pair", "vorlan-zorva://pair", "vorlan-zorva://oauth/x"},
    {"#f", "mailto:x?q#f", "mailto:x?q"},
    {"y", nullptr, "mailto:x"},
    {"/y", "file:///C:/y", "file:///C:/dir/x"},
    {"..", "file:///C:/", "file:///C:/dir/x"},
    {"d:/y", "d:/y", "file:///C:/dir/x"},
    {"/d:/y", "file:///d:/y", "file:///C:/dir/x"},
    {"y", "file:///C:/dir/y", "file:///C:/dir/x"},
    {"?q", "file:///dir/x?q", "file:///dir/x"},
};

TEST(UrlHref, TableOfCases) {
    for (const auto& row : kHrefRows) {
        SCOPED_TRACE(std::string("input: ") + row.input + (row.base ? std::string(" base: ") + row.base : ""));
        std::optional<base::Url> base_url;
        if (row.base) {
            auto parsed = parse_url(row.base);
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            base_url = *parsed;
        }
        auto url = parse_url(row.input, base_url ? &*base_url : nullptr);
        if (!row.href) {
            EXPECT_FALSE(url.has_value()) << url->href();
            if (!url) {
                EXPECT_FALSE(url.error().empty());
            }
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->href(), row.href);
        auto again = parse_url(url->href());
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->href(), url->href());
    }
}

TEST(UrlOrigin, TupleForWebSchemesNullOtherwise) {
    const std::pair<const char*, const char*> rows[] = {
        {"https://Example.com:443/x?y#z", "https://example.com"},
        {"https://example.com:8443/", "https://example.com:8443"},
        {"http://user:pw@localhost:8080/", "http://localhost:8080"},
        {"http://[::1]:3000/", "http://[::1]:3000"},
        {"ws://h:81", "ws://h:81"},
        {"blob:https://example.com/uuid", "https://example.com"},
        {"blob:foo://x/y", "null"},
        {"vorlan-zorva://oauth/callback", "null"},
        {"file:///x", "null"},
        {"mailto:x", "null"},
    };
    for (const auto& [input, origin] : rows) {
        auto url = parse_url(input);
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_EQ(url->origin(), origin) << input;
    }
    EXPECT_TRUE(parse_url("wss://h")->is_special());
    EXPECT_FALSE(parse_url("vorlan-zorva://oauth")->is_special());
}

TEST(UrlLimits, LongInputsParseInLinearTime) {
    // Leading zeros of a port and long hosts must not make the parser quadratic.
    const std::string port = "http://h:" + std::string(200'000, '0') + "8080/";
    EXPECT_EQ(parse_url(port).value().port(), 8080);
    const std::string dots = "http://" + std::string(200'000, 'a') + "." + std::string(200'000, '1') + "/";
    EXPECT_FALSE(parse_url(dots).has_value());
}

// ------------------------------------------------------------------ setters

TEST(UrlSetters, QueryAndFragmentAreEncodedForTheScheme) {
    auto url = parse_url("https://e.com/p#old").value();
    url.set_query("a b'<\t>");
    EXPECT_EQ(url.href(), "https://e.com/p?a%20b%27%3C%3E#old");
    url.set_fragment("x y");
    EXPECT_EQ(url.href(), "https://e.com/p?a%20b%27%3C%3E#x%20y");
    url.set_query(std::nullopt);
    url.set_fragment("");
    EXPECT_EQ(url.href(), "https://e.com/p#");

    auto custom = parse_url("vorlan-zorva://oauth/callback").value();
    custom.set_query("a'b");
    EXPECT_EQ(custom.href(), "vorlan-zorva://oauth/callback?a'b");
}

TEST(UrlSetters, OpaquePathsNeverEndInARawSpace) {
    // Otherwise "sc:x " would print, and read back as "sc:x", once the query is removed.
    auto url = parse_url("sc:x  ?q").value();
    EXPECT_EQ(url.path(), "x %20");
    url.set_query(std::nullopt);
    EXPECT_EQ(url.href(), "sc:x %20");
    EXPECT_EQ(parse_url(url.href()).value(), url);
    EXPECT_EQ(parse_url("sc:x #f").value().path(), "x%20");
}

TEST(UrlSetters, AuthorizeRequestQueryIsBuiltFromFormPairs) {
    auto url = parse_url("https://issuer.example.com/api/vorlan-auth/oauth2/authorize").value();
    const base::FormPairs pairs = {
        {"max_age", "3600"},
        {"client_id", "vorlan-zorva-native"},
        {"redirect_uri", "vorlan-zorva://oauth/callback"},
        {"response_type", "code"},
        {"scope", "openid profile email offline_access"},
        {"code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
        {"code_challenge_method", "S256"},
        {"state", "abc_DEF-123"},
        {"nonce", "n0nce"},
    };
    url.set_query(base::serialize_form_urlencoded(pairs));
    EXPECT_EQ(url.href(),
              "https://issuer.example.com/api/vorlan-auth/oauth2/authorize?max_age=3600"
              "&client_id=vorlan-zorva-native&redirect_uri=vorlan-zorva%3A%2F%2Foauth%2Fcallback"
              "&response_type=code&scope=openid+profile+email+offline_access"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&code_challenge_method=S256&state=abc_DEF-123&nonce=n0nce");
    auto again = parse_url(url.href()).value();
    EXPECT_EQ(base::parse_form_urlencoded(*again.query()), pairs);
}

// ------------------------------------------------------------------ form-urlencoded

TEST(FormUrlencoded, ParsesPairsLikeABrowser) {
    using P = base::FormPairs;
    const std::pair<const char*, P> rows[] = {
        {"a=1&b=2", P{{"a", "1"}, {"b", "2"}}},
        {"a+b=c+d", P{{"a b", "c d"}}},
        {"a%2Bb=%26%3D", P{{"a+b", "&="}}},
        {"&&a&=b&", P{{"a", ""}, {"", "b"}}},
        {"a==b", P{{"a", "=b"}}},
        {"", P{}},
        {"state=x&state=y", P{{"state", "x"}, {"state", "y"}}},
        {"state=", P{{"state", ""}}},
        {"code=%zz%4", P{{"code", "%zz%4"}}},
        {"k=%C3%A9", P{{"k", "\xC3\xA9"}}},
        // Invalid UTF-8 after decoding: one U+FFFD per maximal invalid subsequence.
        {"%FF=%C3", P{{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
        {"v=%E2%82", P{{"v", "\xEF\xBF\xBD"}}},
        {"v=%E2%82x", P{{"v", "\xEF\xBF\xBDx"}}},
        {"v=%C0%80", P{{"v", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"v=%ED%A0%80", P{{"v", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"v=%F4%90%80%80", P{{"v", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"v=%F0%9F%98%80", P{{"v", "\xF0\x9F\x98\x80"}}},
    };
    for (const auto& [input, expected] : rows) EXPECT_EQ(base::parse_form_urlencoded(input), expected) << input;
}

TEST(FormUrlencoded, SerializesWithTheFormEncodeSet) {
    EXPECT_EQ(base::serialize_form_urlencoded({{"a b", "c&d=e"}, {"\xC3\xA9", "*-._~!'()+%"}}),
              "a+b=c%26d%3De&%C3%A9=*-._%7E%21%27%28%29%2B%25");
    EXPECT_EQ(base::serialize_form_urlencoded({{"", ""}, {"", ""}}), "=&=");
    EXPECT_EQ(base::serialize_form_urlencoded({}), "");
    const base::FormPairs pairs = {{"x y", "1+1=2"}, {"", "&"}, {"\n", "%"}};
    EXPECT_EQ(base::parse_form_urlencoded(base::serialize_form_urlencoded(pairs)), pairs);
}

TEST(PercentEncoding, NamedSetsAndDecoding) {
    EXPECT_EQ(base::percent_encode("a b/c?d#e", base::EncodeSet::Component), "a%20b%2Fc%3Fd%23e");
    EXPECT_EQ(base::percent_encode("a b/c?d", base::EncodeSet::Path), "a%20b/c%3Fd");
    EXPECT_EQ(base::percent_encode("a b\x7f", base::EncodeSet::C0Control), "a b%7F");
    EXPECT_EQ(base::percent_encode("a b", base::EncodeSet::FormUrlencoded, true), "a+b");
    EXPECT_EQ(base::percent_decode("%41%4a%zz%%4"), "AJ%zz%%4");
    EXPECT_EQ(base::percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
