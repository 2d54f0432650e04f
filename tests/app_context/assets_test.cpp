/*
 * Checks that packed front-end files come back unchanged and are served under the right path, type
 * and policy. The ShippedFrontEnd tests compare the real table with the files on disk, while the
 * AssetServing tests use a small test table for fallbacks, an inline script and damaged streams.
 * In both, AssetProvider sits over a table: fetch_asset looks up an exact path and unpacks it, and
 * serve resolves a request to a stored path and adds the type and, for pages, the policy. The last
 * test covers extend_policy, which puts hash sources into a policy text.
 */
#include "app_context/test_front_end.hpp"
#include "support/temp_dir.hpp"
#include "zorva/app_context/assets.hpp"
#include "zorva/app_context/config.hpp"
#include "zorva/app_context/front_end.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace app_context;
using testing::ElementsAreArray;

namespace {

// Computes a policy source independently of the packed table. The 32 digest bytes become 44 base64
// characters and a closing zero byte, which fit the 64-byte buffer; with the prefix and quotes the
// text is 8 + 44 + 1 = 53 characters long.
std::string hash_source_of(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Every file of a front-end folder by table path, read straight from the source tree: the
// packed table must give back exactly these.
std::map<std::string, std::string> source_files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files["/" + fs::relative(entry.path(), root).generic_string()] = support::read_file(entry.path());
    return files;
}

// Keeps zero bytes, so binary files such as the icon can be compared as strings too.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::string> texts(const std::vector<PolicyHashSource>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.emplace_back(s.text);
    return out;
}

// The shipped front end: frontend/ and the command catalogue written while building.
std::map<std::string, std::string> shipped_files() {
    auto files = source_files(ZORVA_FRONTEND_DIR);
    // The catalogue is not under the source folder, so it is added under its table path; otherwise
    // the packed table would seem to hold one file too many.
    files["/assets/command_catalogue.js"] = support::read_file(ZORVA_COMMAND_CATALOGUE);
    return files;
}

class ShippedFrontEnd : public testing::Test {
protected:
    AssetProvider provider{front_end_assets, content_security_policy()};
    // Read from disk again for each test. It is not const because one test indexes it with
    // operator[].
    std::map<std::string, std::string> files = shipped_files();
};

TEST_F(ShippedFrontEnd, EveryFileComesBackExactlyAndNothingElseIsStored) {
    ASSERT_FALSE(files.empty());
    std::vector<std::string> listed;
    for (const auto& a : provider.list_assets()) listed.emplace_back(a.path);
    // The table's own order need not be path order. The expected list needs no sort, since it is
    // filled from a map, which iterates in key order.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected;
    for (const auto& [path, bytes] : files) {
        expected.push_back(path);
        auto fetched = provider.fetch_asset(path);
        ASSERT_TRUE(fetched) << path;
        EXPECT_EQ(text(*fetched), bytes) << path;
    }
    // Equal lists rule out missing, extra and duplicate paths at once.
    EXPECT_EQ(listed, expected);
    for (const auto& a : provider.list_assets()) {
        EXPECT_FALSE(a.stream.empty()) << a.path;
        // The index would insert an empty file for an unknown path, so a stored extra would be
        // compared with size 0 here.
        EXPECT_EQ(a.decompressed_size, files[std::string(a.path)].size()) << a.path;
    }
}

TEST_F(ShippedFrontEnd, ScriptHashSourcesAreOnePerScriptFromTheServedBytesInTextOrder) {
    std::vector<std::string> expected;
    // Hashes the bytes as fetched, because a browser hashes what it receives; a change made while
    // packing would otherwise go unnoticed.
    for (const auto& [path, bytes] : files)
        if (path.ends_with(".js")) expected.push_back(hash_source_of(text(*provider.fetch_asset(path))));
    ASSERT_GE(expected.size(), 2u);
    // The scripts were collected in path order, but the table keeps its sources in the order of
    // their texts.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> stored;
    for (const auto& s : front_end_assets.script_hash_sources) {
        EXPECT_EQ(s.kind, HashSourceKind::script);
        // The length of "'sha256-", 44 base64 characters and the closing quote.
        EXPECT_EQ(s.text.size(), 53u);
        stored.emplace_back(s.text);
    }
    EXPECT_EQ(stored, expected);
    // Pages carry no inline code, so every page (and any other path) gets just these.
    for (auto page : {"/index.html", "/foundation.html", "/assets/app.css", "/nowhere"})
        EXPECT_EQ(texts(provider.page_hash_sources(page)), expected) << page;
    EXPECT_EQ(front_end_assets.page_hash_sources.slots.size(), 2u);
}

TEST_F(ShippedFrontEnd, LookupIsByteExact) {
    ASSERT_TRUE(provider.fetch_asset("/index.html"));
    // fetch_asset neither adds a slash, folds case nor tidies the path. Some of these requests,
    // such as "/" and the empty one, do find the main page through serve, which has the fallbacks.
    for (std::string_view miss : {"index.html", "/INDEX.HTML", "/Index.html", "/", "", "/index.html/",
                                  "/index.htm", "/index.html ", "//index.html", "/./index.html"})
        EXPECT_FALSE(provider.fetch_asset(miss)) << miss;
    // The path has 11 characters, so a length of 12 takes in the zero byte. The lookup must
    // compare by length and not stop at the zero as a C string would.
    EXPECT_FALSE(provider.fetch_asset(std::string_view("/index.html\0", 12)));
}

TEST_F(ShippedFrontEnd, PathsThatAreNotStoredFindNothingWhateverSlotTheyHashTo) {
    // The fixed seed makes each run try the same paths, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string alphabet = "/abcdefghijklmnopqrstuvwxyz.-_0123456789";
    for (int i = 0; i < 20000; ++i) {
        std::string path = "/";
        // Adds 1 to 20 characters after the slash. With 20000 such paths many land on occupied
        // slots, where find must still compare the stored path before it returns an asset.
        for (int n = 1 + static_cast<int>(rng() % 20); n > 0; --n) path += alphabet[rng() % alphabet.size()];
        if (files.contains(path)) continue;
        EXPECT_EQ(front_end_assets.assets.find(path), nullptr) << path;
    }
}

TEST_F(ShippedFrontEnd, MainPageHasAnEmptyRootAndOneModuleScriptAndNoInlineCode) {
    const std::string& page = files.at("/index.html");
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
    std::size_t scripts = 0;
    // Starting again one character further on moves past the tag just found; searching from the
    // same place would never end.
    for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
        ++scripts;
        // The 9 is the length of "</script>", so the cut holds the whole element, and the
        // comparison also rules out further attributes or inline text.
        EXPECT_EQ(page.substr(at, page.find("</script>", at) + 9 - at),
                  R"(<script type="module" src="/assets/main.js"></script>)");
    }
    EXPECT_EQ(scripts, 1u);
    EXPECT_EQ(page.find("<style"), std::string::npos);
    // The policy has no style-src, so its default-src 'self' governs styles, and a browser would
    // block inline ones.
    EXPECT_EQ(page.find("style="), std::string::npos);
}

TEST_F(ShippedFrontEnd, PagesAreServedWithThePolicyAndScriptSources) {
    // Built by hand in the order serve must give: the base policy, then 'self', then the script
    // sources in table order.
    std::string expected = content_security_policy() + "; script-src 'self'";
    for (const auto& s : front_end_assets.script_hash_sources) expected += " " + std::string(s.text);
    // Covers the empty request, an unknown route that ends at the main page, and a name without
    // its extension, with and without a closing slash. The first entry spells out std::pair so
    // that the type of the list can be deduced.
    for (auto [request, path] : {std::pair{"/", "/index.html"}, {"", "/index.html"}, {"/index.html", "/index.html"},
                                 {"/plans/42/review", "/index.html"}, {"/foundation.html", "/foundation.html"},
                                 {"/foundation", "/foundation.html"}, {"/foundation/", "/foundation.html"}}) {
        auto served = provider.serve(request);
        ASSERT_TRUE(served) << request;
        EXPECT_EQ(served->path, path) << request;
        EXPECT_EQ(text(served->bytes), files.at(path));
        EXPECT_EQ(served->mime_type, "text/html");
        EXPECT_EQ(served->content_security_policy, expected) << request;
    }
    // The shipped table adds no style sources, so no such directive may appear in the extended
    // policy.
    EXPECT_EQ(expected.find("style-src"), std::string::npos);
}

TEST_F(ShippedFrontEnd, OtherFilesAreServedWithTheirTypeAndNoPolicy) {
    for (auto [request, type] : {std::pair{"/assets/app.css", "text/css"}, {"/assets/main.js", "text/javascript"},
                                 {"/icon.png", "image/png"}, {"/%61ssets/app%2Ecss", "text/css"}}) {
        auto served = provider.serve(request);
        ASSERT_TRUE(served) << request;
        EXPECT_EQ(served->mime_type, type) << request;
        EXPECT_FALSE(served->content_security_policy) << request;
    }
}

TEST(AssetServing, FallsBackToHtmlThenFolderIndexThenTheMainPage) {
    AssetProvider provider(test_front_end_assets, "default-src 'self'");
    // "/about" is not stored, so ".html" is tried next. "/docs" has no such page and goes on to
    // the index in its folder, and a path with neither ends at "/index.html". The bytes E2 28 A1
    // are not valid UTF-8, yet that request also gets the main page instead of an error.
    for (auto [request, path] : {std::pair{"/about", "/about.html"}, {"/about/", "/about.html"},
                                 {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
                                 {"/docs/index.html", "/docs/index.html"}, {"/no/such/route", "/index.html"},
                                 {"/%E2%28%A1", "/index.html"}, {"/style.css", "/style.css"}}) {
        auto served = provider.serve(request);
        ASSERT_TRUE(served) << request;
        EXPECT_EQ(served->path, path) << request;
    }
}

TEST(AssetServing, AnEmptyTableServesNothing) {
    // With no slots at all, lookups must still work, and the final fallback to the main page finds
    // nothing either.
    AssetProvider provider{FrontEndAssetTable{}};
    EXPECT_FALSE(provider.serve("/"));
    EXPECT_FALSE(provider.fetch_asset("/index.html"));
    EXPECT_TRUE(provider.list_assets().empty());
}

TEST(AssetServing, TestTableKeepsItsInlineScriptOutOfThePolicy) {
    AssetProvider provider(test_front_end_assets, "default-src 'self'");
    const std::string page = text(*provider.fetch_asset("/index.html"));
    // The 8 is the length of "<script>", so the cut begins at the first character of the script
    // and ends before its closing tag.
    const auto open = page.find("<script>") + 8;
    const std::string inline_script = page.substr(open, page.find("</script>") - open);
    auto policy = *provider.page_policy("/index.html");
    // Without its hash in the policy a browser refuses to run the inline script, while the stored
    // script files are listed.
    EXPECT_EQ(policy.find(hash_source_of(inline_script)), std::string::npos);
    EXPECT_EQ(test_front_end_assets.script_hash_sources.size(), 2u);  // probe.js, verdict.js
    EXPECT_NE(policy.find(hash_source_of(text(*provider.fetch_asset("/probe.js")))), std::string::npos);
}

// A copy of the test table whose slot for `path` holds `stream` instead.
struct Tampered {
    // Holds the changed slots, so the shared test table stays as it is for other tests. STREAM is
    // a view: the vector behind it has to live for as long as the table is read.
    std::vector<CompressedAsset> slots;
    FrontEndAssetTable table;
    // Without SIZE the promised length stays as it was, so only the bytes differ.
    Tampered(std::string_view path, std::span<const std::uint8_t> stream, std::optional<std::size_t> size = {})
        : slots(test_front_end_assets.assets.slots.begin(), test_front_end_assets.assets.slots.end()) {
        // The slot is replaced in place and keeps its path, because a lookup finds an asset by its
        // slot position.
        for (auto& s : slots)
            if (s.path == path) s = {s.path, stream, size.value_or(s.decompressed_size)};
        table = test_front_end_assets;
        // Has to follow the assignment of the whole table, which would put the original slots
        // back.
        table.assets.slots = slots;
    }
};

TEST(AssetServing, ADamagedStreamGivesNothing) {
    const CompressedAsset* original = test_front_end_assets.assets.find("/probe.js");
    ASSERT_TRUE(original);
    std::vector<std::uint8_t> bytes(original->stream.begin(), original->stream.end());
    std::vector<std::uint8_t> flipped = bytes;
    // Changes every third byte from the first on, so the start of the stream is hit as well.
    for (std::size_t i = 0; i < flipped.size(); i += 3) flipped[i] ^= 0x5a;
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    std::vector<std::uint8_t> trailing = bytes;
    // The stream is complete here, with one byte left over: decoding must use up all of its input
    // to count as success.
    trailing.push_back(0);
    std::vector<std::uint8_t> garbage(64, 0xff);

    // An untouched copy must decode, or the refusals below could come from Tampered itself instead
    // of the damage.
    ASSERT_TRUE(AssetProvider(Tampered("/probe.js", bytes).table).fetch_asset("/probe.js"));
    for (const auto* stream : {&flipped, &truncated, &trailing, &garbage})
        EXPECT_FALSE(AssetProvider(Tampered("/probe.js", *stream).table).fetch_asset("/probe.js"));
    // A stream that decodes, but to another size than the table promises, is damaged too.
    EXPECT_FALSE(AssetProvider(Tampered("/probe.js", bytes, original->decompressed_size + 1).table)
                     .fetch_asset("/probe.js"));
    // One too few as well as one too many: the size has to match exactly and is not just an upper
    // limit.
    EXPECT_FALSE(AssetProvider(Tampered("/probe.js", bytes, original->decompressed_size - 1).table)
                     .fetch_asset("/probe.js"));
    // The shell then falls back to the main page.
    EXPECT_EQ(AssetProvider(Tampered("/probe.js", garbage).table).serve("/probe.js")->path, "/index.html");
}

TEST(PolicyExtension, AddsSelfThenTheSourcesToTheDirectiveOfTheirKind) {
    // The kinds are mixed on purpose: a and c must come out together under script-src, in this
    // order, with b apart under style-src.
    const std::vector<PolicyHashSource> sources{{HashSourceKind::script, "'sha256-a'"},
                                                {HashSourceKind::style, "'sha256-b'"},
                                                {HashSourceKind::script, "'sha256-c'"}};
    // A missing directive is added at the end, starting with 'self'. An existing one keeps its
    // place and gains 'self' only if it lacks it. With ALLOWED false the policy comes back
    // unchanged despite the sources, and with no sources surplus blanks and empty directives are
    // still removed.
    struct Case {
        std::string_view policy;
        std::vector<PolicyHashSource> sources;
        bool allowed;
        std::string_view expected;
    } cases[] = {
        {"default-src 'self'", sources, true,
         "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-c'; style-src 'self' 'sha256-b'"},
        {"script-src 'self' https://x.test; img-src *", sources, true,
         "script-src 'self' https://x.test 'sha256-a' 'sha256-c'; img-src *; style-src 'self' 'sha256-b'"},
        {"script-src https://x.test", {sources[0]}, true, "script-src https://x.test 'self' 'sha256-a'"},
        {"default-src 'self'", {}, true, "default-src 'self'"},
        {"default-src 'self'", sources, false, "default-src 'self'"},
        {" default-src  'self' ;; object-src 'none'; ", {}, true, "default-src 'self'; object-src 'none'"},
    };
    for (const auto& c : cases) EXPECT_EQ(extend_policy(c.policy, c.sources, c.allowed), c.expected) << c.policy;
}

}  // namespace
