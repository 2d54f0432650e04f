/*
 * Lists the committed tree once, counts its files by top folder, and collects the manifests it
 * recognises by file name. The manifests' contents are then fetched in one batch and read by a
 * small parser for each kind, which fills in a name and dependencies or marks the manifest
 * malformed. Before anything is written, the escaped cost of each piece is added up and a search
 * picks how much detail fits the room. Manifests, object ids and blobs share one index throughout,
 * so their order must not change between these steps.
 */
#include "map.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <toml++/toml.h>
#include <vector>

#include "zorva/base/text.hpp"
#include "zorva/git/queries.hpp"

namespace sidecar {
namespace json = base::json;

namespace {

struct Dependency {
    std::string name, group;
};

// One manifest as the map shows it. The name stays empty when the file gives none, and malformed
// may stand beside dependencies that were still readable.
struct Manifest {
    std::string path, kind;
    std::optional<std::string> name;
    std::vector<Dependency> dependencies;
    bool malformed = false;
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kManifestKinds = {{
    {"package.json", "npm"},
    {"Cargo.toml", "cargo"},
    {"CMakeLists.txt", "cmake"},
    {"go.mod", "go"},
    {"pyproject.toml", "python"},
}};

// Compares the whole last path component, case included: "web/package.json" is npm, while
// "my-package.json" is no manifest.
std::optional<std::string_view> manifest_kind(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const auto& [file, kind] : kManifestKinds)
        if (name == file) return kind;
    return std::nullopt;
}

// Text of a manifest, made safe to show: valid UTF-8, at most 256 bytes.
std::string shown(std::string_view text) { return base::cut_scalars(base::utf8_lossy(text), 256); }

// Every parser adds through here, so the limit and the cleaning of names hold for all kinds. Names
// past the limit are dropped without a mark, and the later count of omitted detail does not
// include them.
void add(Manifest& m, std::string_view name, std::string_view group) {
    if (name.empty() || m.dependencies.size() >= kDependencyLimit) return;
    m.dependencies.push_back({shown(name), std::string(group)});
}

void read_npm(Manifest& m, std::string_view text) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) {
        m.malformed = true;
        return;
    }
    if (const json::Value* name = doc->find("name"); name && name->is_string()) m.name = shown(name->as_string());
    for (std::string_view group : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
        const json::Value* deps = doc->find(group);
        if (!deps) continue;
        // A group of the wrong type marks the manifest but does not stop the reading, so the other
        // groups still show.
        if (!deps->is_object()) {
            m.malformed = true;
            continue;
        }
        for (const json::Member& member : deps->as_object()) add(m, member.key, group);
    }
}

void add_table_keys(Manifest& m, const toml::node_view<const toml::node>& node, std::string_view group) {
    // A missing key gives an empty view and so a null table: an absent group adds nothing and is
    // not malformed.
    if (const toml::table* table = node.as_table())
        for (const auto& [key, value] : *table) add(m, key.str(), group);
}

void read_cargo(Manifest& m, std::string_view text) {
    try {
        toml::table doc = toml::parse(text);
        // Lookups through the const reference give the const node views that add_table_keys takes.
        const toml::table& view = doc;
        if (auto name = view["package"]["name"].value<std::string>()) m.name = shown(*name);
        for (std::string_view group : {"dependencies", "dev-dependencies", "build-dependencies"})
            add_table_keys(m, view[group], group);
    } catch (const toml::parse_error&) {
        m.malformed = true;
    }
}

// The distribution name at the start of a requirement ("requests>=2; python_version<'3'").
std::string_view requirement_name(std::string_view requirement) {
    // Stops at the first character that cannot be in a name: "uvicorn[standard]" gives "uvicorn".
    // A requirement that starts with such a character gives an empty name, which add ignores.
    std::size_t end = 0;
    while (end < requirement.size()) {
        char c = requirement[end];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) break;
        ++end;
    }
    return requirement.substr(0, end);
}

void read_python(Manifest& m, std::string_view text) {
    try {
        toml::table doc = toml::parse(text);
        const toml::table& view = doc;
        if (auto name = view["project"]["name"].value<std::string>()) m.name = shown(*name);
        if (const toml::array* deps = view["project"]["dependencies"].as_array())
            for (const toml::node& item : *deps)
                if (auto requirement = item.value<std::string>()) add(m, requirement_name(*requirement), "dependencies");
        add_table_keys(m, view["tool"]["poetry"]["dependencies"], "poetry");
    } catch (const toml::parse_error&) {
        m.malformed = true;
    }
}

// Splits on blanks and on carriage returns, so a line ending in CRLF leaves no stray character on
// its last word. The words are views into the line and must not outlive its text.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// Reads line by line, remembering whether it is inside a "require (" block. Inside one, the first
// word of a line is the module; outside, "require" must come first and the module is the second
// word. Versions after the module are ignored.
void read_go(Manifest& m, std::string_view text) {
    bool in_block = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a line feed; start then passes the end of the text and the loop
        // stops.
        if (end == std::string_view::npos) end = text.size();
        std::vector<std::string_view> w = words(text.substr(start, end - start));
        start = end + 1;
        if (w.empty() || w[0].starts_with("//")) continue;
        if (in_block) {
            if (w[0] == ")") in_block = false;
            else add(m, w[0], "require");
        } else if (w[0] == "module" && w.size() >= 2) {
            m.name = shown(w[1]);
        } else if (w[0] == "require") {
            if (w.size() >= 2 && w[1] == "(") in_block = true;
            else if (w.size() >= 2) add(m, w[1], "require");
        }
    }
}

// find_package(Name ...) and project(Name ...), read without evaluating anything.
void read_cmake(Manifest& m, std::string_view text) {
    // Commands are matched without regard to case, but names are cut from the original text to
    // keep theirs. This works because lowering byte by byte keeps every offset the same in both.
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto argument_after = [&](std::size_t at) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != ')' && text[end] != '\t' && text[end] != '\n')
            ++end;
        return text.substr(at, end - at);
    };
    // 13 is the length of "find_package(", and 8 below that of "project(", so the argument starts
    // just past the bracket. "find_package(ZLIB REQUIRED)" adds "ZLIB".
    for (std::size_t at = 0; (at = lower.find("find_package(", at)) != std::string::npos; at += 13)
        add(m, argument_after(at + 13), "find_package");
    // Only the first project call in the file names the manifest.
    if (std::size_t at = lower.find("project("); at != std::string::npos) {
        std::string_view name = argument_after(at + 8);
        if (!name.empty()) m.name = shown(name);
    }
}

void read_manifest(Manifest& m, std::string_view text) {
    if (m.kind == "npm") read_npm(m, text);
    else if (m.kind == "cargo") read_cargo(m, text);
    else if (m.kind == "python") read_python(m, text);
    else if (m.kind == "go") read_go(m, text);
    else read_cmake(m, text);
}

// The blobs of OIDS through one `git cat-file --batch`, in order; nullopt for one larger
// than the manifest limit or not a blob.
Checked<std::vector<std::optional<std::string>>> read_blobs(const Repository& repo,
                                                            const std::vector<std::string>& oids) {
    std::vector<std::optional<std::string>> blobs;
    if (oids.empty()) return blobs;
    std::string input;
    for (const std::string& oid : oids) input.append(oid).push_back('\n');
    // The output allowance gives each blob the manifest limit plus 128 bytes for its header and
    // line feed, with 4096 to spare: 1,052,800 bytes for a single id.
    std::string out = TRY(git_output(repo, {"cat-file", "--batch"}, oids.size() * (kManifestBytesLimit + 128) + 4096,
                                     std::move(input)));
    std::size_t at = 0;
    for (std::size_t i = 0; i < oids.size(); ++i) {
        std::size_t eol = out.find('\n', at);
        if (eol == std::string::npos) return base::fail(Refusal::CaptureFailed);
        std::string_view header(out.data() + at, eol - at);
        at = eol + 1;
        std::vector<std::string_view> w = words(header);
        // A good header is "<id> blob <size>". For an id git cannot find the line is "<id>
        // missing" with no content after it, so the position already stands at the next header.
        if (w.size() != 3 || w[1] != "blob") {
            blobs.emplace_back();
            continue;
        }
        auto size = git::parse_u32(w[2]);
        // The content and the line feed git puts after it must both be present; a short output
        // fails the whole read rather than give a cut manifest.
        if (!size || at + *size + 1 > out.size()) return base::fail(Refusal::CaptureFailed);
        if (*size <= kManifestBytesLimit) blobs.emplace_back(out.substr(at, *size));
        else blobs.emplace_back();
        // An oversized blob is stepped over as well, or its content would be taken for the next
        // header.
        at += *size + 1;
    }
    return blobs;
}

void write_area(json::Writer& w, const std::string& path, uint64_t files) {
    w.begin_object().member("path", path).member("files", files).end_object();
}

void write_dependency(json::Writer& w, const Dependency& d) {
    w.begin_object().member("name", d.name).member("group", d.group).end_object();
}

// A manifest with its first KEPT dependencies.
void write_manifest(json::Writer& w, const Manifest& m, std::size_t kept) {
    w.begin_object().member("path", m.path).member("kind", m.kind).member("name", m.name);
    w.key("dependencies").begin_array();
    for (std::size_t i = 0; i < std::min(kept, m.dependencies.size()); ++i) write_dependency(w, m.dependencies[i]);
    w.end_array().member("malformed", m.malformed).end_object();
}

// The escaped bytes (as the reply carries the projection) of what WRITE writes alone.
template <class Write>
std::size_t cost_of(Write write) {
    // Uses the same write functions as the real output, so the estimate follows any change made to
    // them.
    json::Writer w;
    write(w);
    return escaped_size(w.text());
}

// What the map's members cost, part by part, so that the detail kept can be chosen without
// writing the map again for every choice: escaping is byte by byte, so the escaped size of
// the whole is the sum of its parts'.
struct MapCosts {
    std::size_t fixed = 0;                         // the members' names, brackets, areas
    std::vector<std::size_t> manifest;             // each manifest without its dependencies
    std::vector<std::vector<std::size_t>> prefix;  // each manifest's first i dependencies, commas included

    MapCosts(const std::map<std::string, uint64_t>& areas, const std::vector<Manifest>& manifests) {
        // The leading comma is counted because these members follow others in an object already
        // open.
        fixed = escaped_size(R"(,"areas":[],"manifests":[])");
        std::size_t i = 0;
        for (const auto& [path, files] : areas)
            fixed += cost_of([&](json::Writer& w) { write_area(w, path, files); }) + (i++ > 0 ? 1 : 0);
        for (const Manifest& m : manifests) {
            manifest.push_back(cost_of([&](json::Writer& w) { write_manifest(w, m, 0); }));
            // Running sums starting from 0 for no dependencies. Two that cost 30 and 40 give 0, 30
            // and 71, the last including the comma between them.
            std::vector<std::size_t>& sums = prefix.emplace_back(1, 0);
            for (const Dependency& d : m.dependencies)
                sums.push_back(sums.back() + cost_of([&](json::Writer& w) { write_dependency(w, d); }) +
                               (sums.size() > 1 ? 1 : 0));
        }
    }

    // The first MANIFESTS manifests, each with at most DEPENDENCIES of its dependencies.
    std::size_t total(std::size_t manifests, std::size_t dependencies) const {
        // Cheap enough to call for every step of a search, as it only adds stored sums. A manifest
        // with fewer dependencies than asked for counts all it has, and each manifest after the
        // first adds a comma.
        std::size_t sum = fixed;
        for (std::size_t i = 0; i < manifests; ++i)
            sum += manifest[i] + prefix[i][std::min(dependencies, prefix[i].size() - 1)] + (i > 0 ? 1 : 0);
        return sum;
    }
};

// The largest N in [0, HIGH] for which FITS holds, FITS being true up to some N and false
// after it; nullopt when it holds for none.
template <class Fits>
std::optional<std::size_t> largest_fitting(std::size_t high, Fits fits) {
    if (!fits(0)) return std::nullopt;
    std::size_t low = 0;
    while (low < high) {
        // Rounds up so that low moves forward when two candidates remain; rounding down would loop
        // for ever. With high 5 and a true limit of 3 it tries 3, which fits, then 4, which does
        // not, and returns 3.
        std::size_t mid = low + (high - low + 1) / 2;
        if (fits(mid)) low = mid;
        else high = mid - 1;
    }
    return low;
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
    json::Writer w;
    w.value(text);
    // Takes off the two enclosing quotes. The three bytes a"b become four, as the quote inside
    // gains a backslash.
    return w.text().size() - 2;
}

Checked<void> write_repository_map(json::Writer& w, const Repository& repo, std::size_t room) {
    // Asking for a commit makes the call fail in a repository that has none yet, which is reported
    // as not bootstrapped.
    auto head = git_run(repo, {"rev-parse", "--verify", "HEAD^{commit}"}, 4096);
    if (!head || head->exit_code != 0) return base::fail(Refusal::NotBootstrapped);
    std::string commit = head->out.substr(0, head->out.find('\n'));
    if (!git::is_git_object_id(commit)) return base::fail(Refusal::CaptureFailed);
    // Lists the commit found above, not HEAD again, so a HEAD that moves meanwhile cannot mix two
    // states. With -z, paths come unquoted and end in a zero byte.
    std::string tree = TRY(git_output(repo, {"ls-tree", "-r", "-z", "--full-tree", commit}));

    std::map<std::string, uint64_t> areas;  // "" for files at the top
    std::vector<Manifest> manifests;
    std::vector<std::string> oids;
    for (std::string_view item : git::split_nul_pieces(tree)) {
        if (item.empty()) continue;
        std::size_t tab = item.find('\t');
        if (tab == std::string_view::npos) return base::fail(Refusal::CaptureFailed);
        std::string_view path = item.substr(tab + 1);
        // One unsafe path refuses the whole map; it is not skipped.
        if (!is_safe_path(path)) return base::fail(Refusal::UnsafePath);
        std::size_t slash = path.find('/');
        // Counted before the filters below, so links, submodules and private paths still add to
        // their area. "src/a/b.c" counts under "src".
        ++areas[std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash))];
        std::vector<std::string_view> meta = words(item.substr(0, tab));
        auto kind = manifest_kind(path);
        // Leaves out symbolic links and submodules, whose entries hold no manifest text.
        bool regular = meta.size() == 3 && (meta[0] == "100644" || meta[0] == "100755") && meta[1] == "blob";
        if (!kind || !regular || is_private_path(path) || manifests.size() >= kManifestLimit) continue;
        // Both lists grow together, so that blobs[i] belongs to manifests[i] later.
        manifests.push_back(Manifest{std::string(path), std::string(*kind), std::nullopt, {}, false});
        oids.emplace_back(meta[2]);
    }
    std::vector<std::optional<std::string>> blobs = TRY(read_blobs(repo, oids));
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        // A blob that was too large or not readable keeps its manifest in the map, marked
        // malformed. Other text goes through redact with the repository's root before any parser
        // sees it.
        if (!blobs[i]) manifests[i].malformed = true;
        else read_manifest(manifests[i], redact(*blobs[i], repo.rootText));
    }

    // What the reply has room for: everything, or every manifest with its first
    // dependencies (as many for each), or the first manifests without any, saying what
    // was left out. Areas are never dropped: a map without them is none.
    const MapCosts costs(areas, manifests);
    std::size_t kept_manifests = manifests.size(), kept_dependencies = kDependencyLimit;
    // The full map is tried first, so the note and its cost come in only when something has to go.
    bool omitted = costs.total(kept_manifests, kept_dependencies) > room;
    if (omitted) {
        // The note's own bytes, with the largest counts it could hold.
        const std::size_t note = cost_of([](json::Writer& n) {
            n.begin_object().key("detailOmitted").begin_object().member("dependencies", UINT64_MAX)
                .member("manifests", UINT64_MAX).end_object().end_object();
        });
        // The sizes are unsigned: without the test, a room smaller than the note would wrap to a
        // huge number and everything would seem to fit.
        const std::size_t left = room > note ? room - note : 0;
        // Empty when even no dependencies are too many with every manifest kept; only then are
        // whole manifests dropped. The search relies on the total never falling as n grows.
        auto each = largest_fitting(kDependencyLimit, [&](std::size_t n) { return costs.total(manifests.size(), n) <= left; });
        if (each) {
            kept_dependencies = *each;
        } else {
            kept_dependencies = 0;
            // Areas alone past the room keep no manifest; the reply's own size check refuses them.
            auto first = largest_fitting(manifests.size(), [&](std::size_t n) { return costs.total(n, 0) <= left; });
            kept_manifests = first.value_or(0);
        }
    }

    // What is written from here on must match what MapCosts added up; a new member needs its cost
    // there too.
    w.key("areas").begin_array();
    for (const auto& [path, files] : areas) write_area(w, path, files);
    w.end_array().key("manifests").begin_array();
    uint64_t dropped_dependencies = 0;
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        const Manifest& m = manifests[i];
        const std::size_t kept = i < kept_manifests ? std::min(kept_dependencies, m.dependencies.size()) : 0;
        // Dependencies of dropped manifests count as well. With 5 and 1 dependencies and 3 kept
        // for each, 2 are dropped; if the second manifest goes too, its 1 is added.
        dropped_dependencies += m.dependencies.size() - kept;
        if (i < kept_manifests) write_manifest(w, m, kept);
    }
    w.end_array();
    if (omitted)
        w.key("detailOmitted")
            .begin_object()
            .member("dependencies", dropped_dependencies)
            .member("manifests", static_cast<uint64_t>(manifests.size() - kept_manifests))
            .end_object();
    return {};
}

}  // namespace sidecar
