/*
 * Serves the embedded front end: it finds a file for a request path, decompresses its Brotli
 * stream, names its MIME type and gives HTML pages a Content-Security-Policy. serve tries several
 * paths through fetch_asset, and page_policy joins the base policy with the page's hash sources
 * through extend_policy. The constructor sets the table and the policy, and the const methods
 * after it only read them; each fetch makes its own decoder.
 */
#include "zorva/app_context/assets.hpp"

#include "zorva/base/text.hpp"
#include "zorva/base/url.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace app_context {

namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits at semicolons, then at spaces, tabs and newlines; the first token of a part is the
// directive's name, the rest its sources. Order is kept and repeated directives are not merged.
// "script-src 'self' blob:;" gives one directive with two sources, and the empty part after the
// semicolon is dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    std::size_t start = 0;
    // With <= the part after a final semicolon is still visited; start then becomes size + 1,
    // which ends the loop.
    while (start <= policy.size()) {
        std::size_t end = std::min(policy.find(';', start), policy.size());
        std::string_view part = policy.substr(start, end - start);
        Directive d;
        std::size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && (part[i] == ' ' || part[i] == '\t' || part[i] == '\n')) ++i;
            std::size_t j = i;
            while (j < part.size() && part[j] != ' ' && part[j] != '\t' && part[j] != '\n') ++j;
            if (j > i) {
                std::string token(part.substr(i, j - i));
                if (d.name.empty()) d.name = std::move(token);
                else d.sources.push_back(std::move(token));
            }
            i = j;
        }
        if (!d.name.empty()) out.push_back(std::move(d));
        start = end + 1;
    }
    return out;
}

void add_sources(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string_view>& sources) {
    // Without sources no directive is created, so default-src goes on governing this kind of
    // content.
    if (sources.empty()) return;
    auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
    if (it == policy.end()) it = policy.insert(policy.end(), Directive{std::string(name), {}});
    // A directive overrides the default-src fallback, so one made of hashes alone would block the
    // app's own files. 'self' keeps them allowed.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
        it->sources.emplace_back("'self'");
    for (auto s : sources) it->sources.emplace_back(s);
}

}  // namespace

// The text is rebuilt from the parsed directives even when no extension is allowed, so spacing is
// normalised either way. "default-src 'self'" with the script source 'sha256-abc' becomes
// "default-src 'self'; script-src 'self' 'sha256-abc'".
std::string extend_policy(std::string_view policy, const std::vector<PolicyHashSource>& sources,
                          bool extension_allowed) {
    std::vector<Directive> directives = parse_policy(policy);
    if (extension_allowed) {
        std::vector<std::string_view> scripts, styles;
        for (const auto& s : sources) (s.kind == HashSourceKind::script ? scripts : styles).push_back(s.text);
        add_sources(directives, "script-src", scripts);
        add_sources(directives, "style-src", styles);
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    }};
    // The comparison is case-sensitive, so "LOGO.PNG" gets the fallback type. Each ending has a
    // single dot at its front, so none is the tail of another and their order does not matter.
    for (auto [ext, type] : types)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

AssetProvider::AssetProvider(const FrontEndAssetTable& table, std::optional<std::string> policy,
                             bool policy_extension_allowed)
    : table_(std::make_unique<const FrontEndAssetTable>(table)),
      policy_(std::move(policy)),
      policy_extension_allowed_(policy_extension_allowed) {}

std::optional<std::vector<std::uint8_t>> AssetProvider::fetch_asset(std::string_view path) const {
    const CompressedAsset* asset = table_->assets.find(path);
    if (!asset) return std::nullopt;
    // The packer recorded each file's size, so one exact allocation and one decode call do.
    // A stream that needs more room, ends short of it, or leaves bytes unread is damaged.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::vector<std::uint8_t> out(asset->decompressed_size);
    // data() of an empty vector may be null. spare gives the decoder a real address for an empty
    // file, and out_left stays 0, so nothing is written there.
    std::uint8_t spare = 0;
    std::size_t in_left = asset->stream.size();
    const std::uint8_t* in = asset->stream.data();
    std::size_t out_left = out.size();
    std::uint8_t* next_out = out.empty() ? &spare : out.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next_out, nullptr);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0 || out_left != 0) return std::nullopt;
    return out;
}

std::span<const CompressedAsset> AssetProvider::list_assets() const { return table_->assets.slots; }

// The script hashes shared by all pages come first, then the page's own; a page without an entry
// gets just the shared ones.
std::vector<PolicyHashSource> AssetProvider::page_hash_sources(std::string_view page_path) const {
    std::vector<PolicyHashSource> out(table_->script_hash_sources.begin(), table_->script_hash_sources.end());
    if (const PageHashSources* page = table_->page_hash_sources.find(page_path))
        out.insert(out.end(), page->sources.begin(), page->sources.end());
    return out;
}

std::optional<std::string> AssetProvider::page_policy(std::string_view page_path) const {
    if (!policy_) return std::nullopt;
    return extend_policy(*policy_, page_hash_sources(page_path), policy_extension_allowed_);
}

// An unknown route ends at the root page, so the front end can handle it. "/about/" is tried as
// "/about", "/about.html", "/about/index.html" and "/index.html".
std::optional<Asset> AssetProvider::serve(std::string_view request_path) const {
    // One trailing slash is cut before decoding, so an encoded "%2F" at the end stays part of the
    // name. A bare "/" becomes empty here and then "index.html".
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = base::utf8_lossy(base::percent_decode(request_path));
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    std::string rooted(1, '/');
    path = std::move(rooted.append(path));
    for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        auto bytes = fetch_asset(candidate);
        // A damaged asset looks the same as an absent one, so the search moves on to the next
        // candidate.
        if (!bytes) continue;
        Asset asset{candidate, std::move(*bytes), mime_type_for(candidate), std::nullopt};
        // The policy is looked up by the path that was found, not the one requested, so its hashes
        // belong to the page being sent.
        if (candidate.ends_with(".html")) asset.content_security_policy = page_policy(candidate);
        return asset;
    }
    return std::nullopt;
}

}  // namespace app_context
