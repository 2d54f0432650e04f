// Packs a front-end folder into a constant asset table for the program.
//
//   zorva_asset_packer --source DIR --out-cpp FILE.cpp --out-blob FILE.bin --symbol NAME
//                      [--allow-inline-scripts] [--add /PATH=FILE]...
//
// `--add` packs FILE under /PATH as if it sat in DIR: for files generated while the program
// is built (the command console's catalogue).
// Every file becomes one brotli stream in FILE.bin, which the generated FILE.cpp pulls in
// with `.incbin` (cheap to compile at any size). The generated table finds a path with a
// perfect hash, lists the SHA-256 hash source of every script, and maps each page to its
// own sources. Pages with inline scripts or styles fail the build: the content security
// policy would refuse them at run time anyway, and a blank window is a worse way to learn
// that. `--allow-inline-scripts` exists for test tables whose pages must prove the policy
// refuses them; such inline code is packed but deliberately not hashed.

#include "zorva/app_context/asset_table.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using app_context::Displacement;

namespace {

// The four paths and names from source to symbol are required; parse_options() returns nothing if
// one of them is empty.
struct Options {
    fs::path source;
    fs::path out_cpp;
    fs::path out_blob;
    std::string symbol;
    bool allow_inline_scripts = false;
    std::vector<std::pair<std::string, fs::path>> added;  // packed path, file
};

// One asset on its way into the table. Path and bytes are set when the file is read; stream and
// offset stay empty until main() has checked every file and compresses them.
struct PackedFile {
    std::string path;  // "/assets/main.js"
    std::string bytes;
    std::string stream;
    // Start of this file's stream within the blob, in bytes.
    std::size_t offset = 0;
};

// Ends the program with status 1. As it never returns, callers need no path for going on after a
// failure.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "asset_packer: %s\n", message.c_str());
    std::exit(1);
}

// Returns nothing for an unknown option, a malformed --add or a missing required one, and main()
// then prints the usage. An option without its value ends the program here, with a message that
// names it.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--source") o.source = value();
        else if (a == "--out-cpp") o.out_cpp = value();
        else if (a == "--out-blob") o.out_blob = value();
        else if (a == "--symbol") o.symbol = value();
        else if (a == "--allow-inline-scripts") o.allow_inline_scripts = true;
        else if (a == "--add") {
            std::string spec = value();
            // The first equals sign splits the pair, so the packed path cannot hold one but the
            // file name can: `/a.json=x=y` packs the file `x=y` as `/a.json`.
            auto eq = spec.find('=');
            if (eq == std::string::npos || !spec.starts_with("/") || eq + 1 == spec.size()) return std::nullopt;
            o.added.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
        }
        else return std::nullopt;
    }
    if (o.source.empty() || o.out_cpp.empty() || o.out_blob.empty() || o.symbol.empty()) return std::nullopt;
    return o;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream s;
    // For an empty file this sets the fail bit on the string stream, but str() still returns the
    // empty string, so empty files can be packed.
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + p.string());
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Changes bytes one for one, so an offset in the result is valid in the original too; scan_tags()
// relies on this. The cast keeps bytes above 127 from reaching tolower as negative values, which
// is undefined.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- digests -------------------------------------------------------------------------

std::string sha256_hash_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) die("SHA-256 failed");
    // A SHA-256 digest of 32 bytes becomes 44 base64 characters and a closing zero byte, which
    // fits in 64.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    // The single quotes are part of the hash source syntax in a content security policy.
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) die("SHA-256 failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high half of the byte comes first, so 0x3a gives `3a`.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// ---- compression ---------------------------------------------------------------------

BrotliEncoderMode mode_for(const std::string& path) {
    // The mode only tunes the encoder, and decoding does not depend on it. Suffixes are matched
    // with case, so `.HTML` falls through to the generic mode.
    for (const char* ext : {".html", ".js", ".css", ".svg", ".json", ".txt", ".map"})
        if (ends_with(path, ext)) return BROTLI_MODE_TEXT;
    for (const char* ext : {".ttf", ".otf", ".woff", ".woff2"})
        if (ends_with(path, ext)) return BROTLI_MODE_FONT;
    return BROTLI_MODE_GENERIC;
}

std::string compress(const PackedFile& f) {
    std::string out(BrotliEncoderMaxCompressedSize(f.bytes.size()) + 16, '\0');
    // Goes in as the room available and comes back as the length of the stream, to which the
    // buffer is then cut.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(f.path), f.bytes.size(),
                               reinterpret_cast<const uint8_t*>(f.bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        die("brotli could not compress " + f.path);
    out.resize(size);
    // The table promises that each stream gives back exactly the packed bytes.
    std::string back(f.bytes.size(), '\0');
    // Also in and out: a stream that unpacks to fewer bytes changes this value and is caught by
    // the size comparison.
    std::size_t back_size = back.size();
    if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_size,
                                reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        back_size != f.bytes.size() || back != f.bytes)
        die("brotli round trip differs for " + f.path);
    return out;
}

// ---- references and inline code -------------------------------------------------------

// Resolves a reference found in `from` ("/assets/main.js") to a packed path, or nothing
// for references that leave the front end (other schemes, protocol-relative, fragments).
std::optional<std::string> resolve_reference(const std::string& from, std::string ref) {
    // Query and fragment go first, so that a colon or slash inside them cannot mislead the checks
    // below. A bare `#top` becomes empty and counts as leaving the front end.
    if (auto cut = ref.find_first_of("?#"); cut != std::string::npos) ref.resize(cut);
    if (ref.empty() || ref.starts_with("//")) return std::nullopt;
    auto colon = ref.find(':');
    if (colon != std::string::npos && ref.find('/') > colon) return std::nullopt;  // has a scheme
    // A relative reference starts from the folder of `from`: `./x.js` in `/assets/main.js` joins
    // to `/assets/./x.js`, and the loop below reduces it to `/assets/x.js`.
    std::string joined = ref.starts_with("/") ? ref : from.substr(0, from.rfind('/') + 1) + ref;
    std::vector<std::string> parts;
    std::stringstream ss(joined);
    for (std::string part; std::getline(ss, part, '/');) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Going up from the root stays at the root, as in a browser: `../../x.css` in
            // `/assets/main.js` gives `/x.css`.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    // A reference to the root stays `/`, and check_refs() looks it up as such; no index page is
    // assumed.
    return out.empty() ? "/" : out;
}

// A start tag with its tag and attribute names in lower case, so later checks can compare them
// directly. Values keep their spelling.
struct Tag {
    std::string name;
    std::map<std::string, std::string> attributes;
};

// A small tag scanner: enough to see every start tag and its attributes in our own pages.
std::vector<Tag> scan_tags(const std::string& html, std::vector<std::string>* script_bodies) {
    std::vector<Tag> tags;
    // Used to find closing tags in any case; its offsets are those of html.
    const std::string lowered = lower(html);
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while ((i = html.find('<', i)) != std::string::npos) {
        if (html.compare(i, 4, "<!--") == 0) {
            // Tags inside a comment are not reported. A comment that is never closed swallows the
            // rest of the page.
            auto end = html.find("-->", i + 4);
            i = end == std::string::npos ? html.size() : end + 3;
            continue;
        }
        ++i;
        // Closing tags, the doctype and a stray `<` in text are not start tags. The index is
        // already past the bracket, so the search goes on from there.
        if (i >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i]))) continue;
        Tag tag;
        while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/') tag.name += html[i++];
        tag.name = lower(tag.name);
        // Reads attributes up to the closing bracket. Every pass consumes at least one character,
        // even on a stray equals sign, so the loop ends on malformed input too.
        while (i < html.size() && html[i] != '>') {
            if (is_space(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            std::string name;
            while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/')
                name += html[i++];
            std::string value;
            while (i < html.size() && is_space(html[i])) ++i;
            if (i < html.size() && html[i] == '=') {
                ++i;
                while (i < html.size() && is_space(html[i])) ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    // A quoted value runs to the matching quote and may hold `>` or the other kind
                    // of quote. Without a closing quote it takes the rest of the page, and the
                    // index is held at the end of the text.
                    char q = html[i++];
                    auto end = html.find(q, i);
                    if (end == std::string::npos) end = html.size();
                    value = html.substr(i, end - i);
                    i = std::min(end + 1, html.size());
                } else {
                    while (i < html.size() && !is_space(html[i]) && html[i] != '>') value += html[i++];
                }
            }
            tag.attributes[lower(name)] = value;
        }
        // Script and style bodies are plain text to a browser, so a `<` in them must not be read
        // as a tag. The scan jumps to the closing tag, or to the end of the page if there is none.
        if (tag.name == "script" || tag.name == "style") {
            auto close = lowered.find("</" + tag.name, i);
            std::size_t body_start = std::min(i + 1, html.size());
            std::size_t body_end = close == std::string::npos ? html.size() : close;
            if (script_bodies && tag.name == "script")
                script_bodies->push_back(html.substr(body_start, body_end - body_start));
            i = body_end;
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

// Returns what the policy would refuse and appends the page's own references to refs for the
// caller to resolve. The allow flag waives event handlers, `javascript:` addresses and inline
// scripts; inline styles are reported either way.
std::vector<std::string> check_page(const PackedFile& page, bool allow_inline, std::vector<std::string>& refs) {
    std::vector<std::string> problems;
    std::vector<std::string> bodies;
    for (const Tag& tag : scan_tags(page.bytes, &bodies)) {
        for (const auto& [name, value] : tag.attributes) {
            if (name.starts_with("on") && !allow_inline)
                problems.push_back("inline event handler " + name + " on <" + tag.name + ">");
            if (name == "style") problems.push_back("inline style attribute on <" + tag.name + ">");
            // The scheme of an address is not case-sensitive, so the value is lowered for the
            // comparison.
            if ((name == "href" || name == "src") && lower(value).starts_with("javascript:") && !allow_inline)
                problems.push_back("javascript: address on <" + tag.name + ">");
        }
        if (tag.name == "style") problems.push_back("inline <style> element");
        // A script with a src attribute is not inline and is covered by the reference check
        // instead.
        if (tag.name == "script" && !tag.attributes.contains("src") && !allow_inline)
            problems.push_back("inline <script> element");
        // A src counts on every tag, but an href only on link tags, which load something. The
        // target of an ordinary anchor is not checked.
        if (auto src = tag.attributes.find("src"); src != tag.attributes.end()) refs.push_back(src->second);
        if (tag.name == "link")
            if (auto href = tag.attributes.find("href"); href != tag.attributes.end()) refs.push_back(href->second);
    }
    return problems;
}

std::vector<std::string> script_imports(const std::string& js) {
    // Matches `from "x"`, `import "x"` and `import("x")`, with the specifier in group 1. It reads
    // text, not syntax: the same words in a comment or string match too, while an import whose
    // address is computed does not.
    static const std::regex pattern(R"re((?:\bfrom|\bimport)\s*\(?\s*["']([^"'\n]+)["'])re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(js.begin(), js.end(), pattern); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// ---- perfect hash ---------------------------------------------------------------------

struct PerfectLayout {
    // The seed for which every bucket found its place; it stays 0 for an empty set of keys.
    std::uint64_t seed = 0;
    // One pair per bucket, which steers all keys of that bucket to their slots.
    std::vector<Displacement> displacements;
    // Index of the key held by each slot. In a finished layout each key index occurs exactly once.
    std::vector<std::size_t> slot_to_key;
};

// Tries to give each of the n keys its own slot out of n for one seed. Keys are hashed into
// buckets, and each bucket then searches for a displacement pair that sends its keys to free
// slots. The hash helpers come from asset_table.hpp, which the generated source includes too.
// There must be at least one key, as the remainder by the bucket count would otherwise divide by
// zero.
std::optional<PerfectLayout> try_layout(const std::vector<std::string>& keys, std::uint64_t seed) {
    const std::size_t n = keys.size();
    // About five keys to a bucket, rounded up: 10 keys give 2 buckets and 11 give 3.
    const std::size_t buckets = (n + 4) / 5;
    std::vector<app_context::HashParts> parts;
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t k = 0; k < n; ++k) {
        parts.push_back(app_context::split_hash(app_context::perfect_hash(seed, keys[k])));
        members[parts.back().bucket % buckets].push_back(k);
    }
    std::vector<std::size_t> order(buckets);
    for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
    // The largest buckets are the hardest to place, so they go first while most slots are free.
    // The stable sort keeps equal sizes in index order, which makes the result repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    // Key indexes run from 0 to n - 1, so n marks a slot that is still free.
    PerfectLayout layout{seed, std::vector<Displacement>(buckets, {0, 0}), std::vector<std::size_t>(n, n)};
    for (std::size_t b : order) {
        if (members[b].empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                // Holds the slots taken by this bucket under the current pair, to catch two of its
                // keys landing together. The layout is written only once the whole bucket fits, so
                // a failed pair leaves nothing to undo.
                std::set<std::size_t> chosen;
                bool fits = true;
                for (std::size_t k : members[b]) {
                    std::size_t slot = app_context::displaced_slot(parts[k], {d1, d2}, n);
                    if (layout.slot_to_key[slot] != n || !chosen.insert(slot).second) {
                        fits = false;
                        break;
                    }
                }
                if (!fits) continue;
                for (std::size_t k : members[b])
                    layout.slot_to_key[app_context::displaced_slot(parts[k], {d1, d2}, n)] = k;
                layout.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        // One bucket without a fitting pair, after up to n times n attempts, spoils the whole
        // seed.
        if (!placed) return std::nullopt;
    }
    return layout;
}

// Takes the first seed that works, so equal keys in equal order give the same table on each build.
// The keys must be distinct: two equal ones share a slot under any seed, and the search would run
// through them all in vain.
PerfectLayout perfect_layout(const std::vector<std::string>& keys) {
    if (keys.empty()) return {};
    for (std::uint64_t seed = 1; seed < 100000; ++seed)
        if (auto layout = try_layout(keys, seed)) return *layout;
    die("no perfect hash found");
}

// ---- output ---------------------------------------------------------------------------

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::string_view("._/-+~ ,;:=@'()[]{}!*$&").find(static_cast<char>(c)) !=
                                   std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            // An octal escape ends after three digits, so a digit that follows stays separate: a
            // line feed and then `1` become `\0121`. A hex escape would swallow it. Quotes and
            // backslashes take this path as well.
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string displacement_array(const std::string& name, const PerfectLayout& layout) {
    std::string out = "constexpr Displacement " + name + "[] = {";
    for (const auto& d : layout.displacements) {
        out += '{';
        out += std::to_string(d.d1);
        out += "u, ";
        out += std::to_string(d.d2);
        out += "u}, ";
    }
    return out + "};\n";
}

// C++ has no arrays of length zero, so the generator leaves out an empty array; its name must then
// not appear, and an empty span takes its place.
std::string span_or_empty(const std::string& type, const std::string& name, bool empty) {
    return empty ? "std::span<const " + type + ">{}" : "std::span<const " + type + ">{" + name + "}";
}

std::string generate_cpp(const Options& o, const std::vector<PackedFile>& files,
                         const std::vector<std::string>& script_sources, const std::vector<std::string>& pages,
                         const std::string& blob, const PerfectLayout& asset_layout, const PerfectLayout& page_layout) {
    const std::string blob_symbol = "zorva_asset_blob_" + o.symbol;
    // An absolute path lets the assembler find the blob from whatever folder the compiler runs in.
    const std::string incbin_path = fs::absolute(o.out_blob).string();
    // The path is pasted unescaped into an assembler string inside a C++ string literal, where
    // these characters would break it.
    if (incbin_path.find_first_of("\"\\\n") != std::string::npos) die("blob path holds quotes or backslashes");
    std::string s;
    s += "// Generated by zorva_asset_packer from " + o.source.filename().string() + "; rebuilt on every change.\n";
    s += "#include \"zorva/app_context/asset_table.hpp\"\n\n";
    // Places the blob in read-only data under a hidden symbol and then returns to the section that
    // was active before. The extra zero byte keeps the object from being empty even when the blob
    // is.
    s += "__asm__(\".pushsection .rodata\\n.balign 16\\n.globl " + blob_symbol + "\\n.hidden " + blob_symbol +
         "\\n.type " + blob_symbol + ", @object\\n" + blob_symbol + ":\\n.incbin \\\"" + incbin_path +
         "\\\"\\n.byte 0\\n.size " + blob_symbol + ", .-" + blob_symbol + "\\n.popsection\\n\");\n\n";
    // Without braces, extern "C" makes this a declaration only, with the plain name that the
    // assembler label uses. The size is one more than the blob because of the added zero byte.
    s += "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char " + blob_symbol + "[" +
         std::to_string(blob.size() + 1) + "];\n\n";
    s += "namespace app_context {\nnamespace {\n\n";
    // The digest makes the source differ whenever the blob does, so no compiler cache can
    // hand back an object built from an older blob.
    s += "[[maybe_unused]] constexpr char blob_sha256[] = \"" + sha256_hex(blob) + "\";\n\n";
    if (!script_sources.empty()) {
        s += "constexpr PolicyHashSource script_sources[] = {\n";
        for (const auto& t : script_sources) s += "    {HashSourceKind::script, " + cpp_string(t) + "},\n";
        s += "};\n\n";
    }
    if (!files.empty()) {
        s += "constexpr CompressedAsset asset_slots[] = {\n";
        // Entries are written in slot order, not path order, because the slot found by hashing is
        // the index into this array.
        for (std::size_t k : asset_layout.slot_to_key) {
            const PackedFile& f = files[k];
            s += "    {" + cpp_string(f.path) + ", {" + blob_symbol + " + " + std::to_string(f.offset) + ", " +
                 std::to_string(f.stream.size()) + "u}, " + std::to_string(f.bytes.size()) + "u},\n";
        }
        s += "};\n" + displacement_array("asset_displacements", asset_layout) + "\n";
    }
    if (!pages.empty()) {
        // Pages carry no inline code of their own (the packer refuses it), so their lists are empty.
        s += "constexpr PageHashSources page_slots[] = {\n";
        for (std::size_t k : page_layout.slot_to_key) s += "    {" + cpp_string(pages[k]) + ", {}},\n";
        s += "};\n" + displacement_array("page_displacements", page_layout) + "\n";
    }
    s += "}  // namespace\n\n";
    s += "extern const FrontEndAssetTable " + o.symbol + ";  // external linkage despite const\n";
    // constinit makes the build fail if the table would need any work at program start.
    s += "constinit const FrontEndAssetTable " + o.symbol + "{\n";
    // These values are matched by position: seed, displacements, slots. The page table below
    // follows the same order.
    s += "    {" + std::to_string(asset_layout.seed) + "ull, " +
         span_or_empty("Displacement", "asset_displacements", files.empty()) + ", " +
         span_or_empty("CompressedAsset", "asset_slots", files.empty()) + "},\n";
    s += "    " + span_or_empty("PolicyHashSource", "script_sources", script_sources.empty()) + ",\n";
    s += "    {" + std::to_string(page_layout.seed) + "ull, " +
         span_or_empty("Displacement", "page_displacements", pages.empty()) + ", " +
         span_or_empty("PageHashSources", "page_slots", pages.empty()) + "},\n";
    s += "};\n\n}  // namespace app_context\n";
    return s;
}

std::vector<PackedFile> collect(const fs::path& root) {
    std::vector<PackedFile> files;
    std::error_code ec;
    // Errors from the walk land in ec, which ends the loop and is reported after it, so a
    // half-read folder never passes as complete.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), root);
        if (rel.filename().string().starts_with(".")) {
            // Skipping a hidden folder also means not descending into it, or its files would be
            // met one by one under visible names.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;  // editor and tool droppings are not part of the front end
        }
        // This has to precede the next two checks, which follow links and would take a link for
        // its target.
        if (it->is_symlink()) die("symbolic link in the front end: " + rel.string());
        if (it->is_directory()) continue;
        if (!it->is_regular_file()) die("not a regular file: " + rel.string());
        files.push_back({"/" + rel.generic_string(), read_file(it->path()), {}, 0});
    }
    if (ec) die("cannot walk " + root.string() + ": " + ec.message());
    // Directory order is unspecified; sorting makes the output independent of the file system.
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options)
        die("usage: --source DIR --out-cpp FILE --out-blob FILE --symbol NAME [--allow-inline-scripts] "
            "[--add /PATH=FILE]...");
    std::vector<PackedFile> files = collect(options->source);
    for (const auto& [path, file] : options->added) files.push_back({path, read_file(file), {}, 0});
    // The added files were put at the end, so the order is restored, whatever the order of the
    // --add options.
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
    // Filled completely before references are checked, because a page may refer to a file that
    // sorts after it. A path that occurs twice stops the build here, before the hash search that
    // could not separate the two.
    std::set<std::string> known;
    for (auto& f : files)
        if (!known.insert(f.path).second) die("two files for " + f.path);

    std::vector<std::string> problems, script_sources, pages;
    // References that leave the front end resolve to nothing and pass; the others must name a
    // packed file.
    auto check_refs = [&](const PackedFile& f, const std::vector<std::string>& refs) {
        for (const auto& r : refs) {
            auto target = resolve_reference(f.path, r);
            if (target && !known.contains(*target)) problems.push_back(f.path + " refers to missing " + r);
        }
    };
    // Problems are gathered over all files, so that one run reports the lot. This comes before
    // compression and output, and a refused front end therefore leaves the earlier output files
    // untouched.
    for (auto& f : files) {
        if (ends_with(f.path, ".html")) {
            pages.push_back(f.path);
            std::vector<std::string> refs;
            for (auto& p : check_page(f, options->allow_inline_scripts, refs)) problems.push_back(f.path + ": " + p);
            check_refs(f, refs);
        } else if (ends_with(f.path, ".js")) {
            // The hash covers the unpacked bytes, since a browser compares it with the script
            // after decompression.
            script_sources.push_back(sha256_hash_source(f.bytes));
            auto imports = script_imports(f.bytes);
            // A browser cannot resolve a bare name such as `lib` without an import map. An import
            // from a full address has none of these prefixes either and is reported too.
            for (auto& specifier : imports)
                if (!specifier.starts_with("/") && !specifier.starts_with("./") && !specifier.starts_with("../"))
                    problems.push_back(f.path + " imports bare specifier " + specifier);
            check_refs(f, imports);
        }
    }
    if (!problems.empty()) {
        for (auto& p : problems) std::fprintf(stderr, "asset_packer: %s\n", p.c_str());
        die("the front end would not load under its content security policy");
    }
    std::sort(script_sources.begin(), script_sources.end());

    std::string blob;
    std::vector<std::string> paths;
    for (auto& f : files) {
        f.stream = compress(f);
        // The offset is the blob's length before the append. Streams lie end to end without
        // padding: lengths 10 and 7 give offsets 0 and 10.
        f.offset = blob.size();
        blob += f.stream;
        // Index k must mean the same file in paths and in files, because the layout stores indexes
        // and generate_cpp() uses them on files. Neither may be reordered from here on.
        paths.push_back(f.path);
    }
    const PerfectLayout asset_layout = perfect_layout(paths);
    const PerfectLayout page_layout = perfect_layout(pages);
    // Both layouts are ready before the first write, so a failed hash search leaves the old files
    // in place.
    write_file(options->out_blob, blob);
    write_file(options->out_cpp,
               generate_cpp(*options, files, script_sources, pages, blob, asset_layout, page_layout));
    std::size_t raw = 0;
    for (auto& f : files) raw += f.bytes.size();
    std::printf("asset_packer: %s: %zu files, %zu scripts, %zu pages, %zu bytes compressed from %zu\n",
                options->symbol.c_str(), files.size(), script_sources.size(), pages.size(), blob.size(), raw);
    return 0;
}
