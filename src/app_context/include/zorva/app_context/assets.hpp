#pragma once
// The front end's asset provider: the shell reads the embedded files only through it.
// Read-only after construction; any thread may use it at the same time.

#include "zorva/app_context/asset_table.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// A file as the shell serves it.
struct Asset {
    std::string path;  // the table path that answered, e.g. "/index.html"
    std::vector<std::uint8_t> bytes;
    std::string_view mime_type;
    // Set for pages: the policy to send as the "Content-Security-Policy" header.
    std::optional<std::string> content_security_policy;
};

// The configured policy extended for one page: each hash source goes into the directive of
// its kind ("script-src" / "style-src"), which gets "'self'" first unless it has it, and is
// created at the end when the policy lacks it. Without sources a directive is left alone.
std::string extend_policy(std::string_view policy, const std::vector<PolicyHashSource>& sources,
                          bool extension_allowed = true);

// The content type the shell sends for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

class AssetProvider {
public:
    // Keeps its own heap copy of the table record; the streams stay in the program's data.
    explicit AssetProvider(const FrontEndAssetTable& table, std::optional<std::string> policy = std::nullopt,
                           bool policy_extension_allowed = true);

    void prepare() const {}

    // The decompressed file at exactly `path` ("/index.html"), or nothing when the path is
    // not stored or its stream does not decode.
    std::optional<std::vector<std::uint8_t>> fetch_asset(std::string_view path) const;

    // Every stored file with its compressed stream, in slot order; nothing is decompressed.
    std::span<const CompressedAsset> list_assets() const;

    // The script hash sources, then the page's own when the path is a page.
    std::vector<PolicyHashSource> page_hash_sources(std::string_view page_path) const;

    // What the web view gets for a request path (the URL's path, without query): one
    // trailing "/" removed, percent-decoded, then the path itself, with ".html", with
    // "/index.html", and finally "/index.html" (client-side routes). Pages come with their
    // policy when the configuration has one.
    std::optional<Asset> serve(std::string_view request_path) const;

    // The policy sent with `page_path`, or nothing when no policy is configured.
    std::optional<std::string> page_policy(std::string_view page_path) const;

private:
    std::unique_ptr<const FrontEndAssetTable> table_;
    std::optional<std::string> policy_;
    bool policy_extension_allowed_;
};

}  // namespace app_context
