// Dependencies point one way: base, packages, platform and net, commands, broker, the
// subsystem modules, and the app last. Read from the include lines of the source tree.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Reads the source tree as text and checks who includes whom. quoted_includes turns a folder into
// pairs of including file and quoted target, module_of reduces a target to its module, and the
// first two tests hold the result against the sets in lower_layers or against fixed bans. The last
// test scans the app's files for quoted command names instead. Folders are given relative to
// kSource.
const fs::path kSource = ZORVA_SOURCE_DIR;

struct Include {
    std::string file;  // relative to the source root
    std::string target;
};

// Every quoted include of the C++ files below `folder`.
std::vector<Include> quoted_includes(const fs::path& folder) {
    // Group 1 is the text between the quotes. Includes in angle brackets and lines that begin with
    // // do not match, so they are not judged.
    static const std::regex line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<Include> out;
    for (const auto& entry : fs::recursive_directory_iterator(kSource / folder)) {
        const std::string ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(entry.path());
        std::string text;
        std::smatch m;
        while (std::getline(in, text))
            if (std::regex_search(text, m, line))
                out.push_back({fs::relative(entry.path(), kSource).string(), m[1].str()});
    }
    return out;
}

// The module a public include names: "zorva/broker/x.hpp" is broker, "quenox/..." the
// worktree engine.
std::string module_of(const std::string& target) {
    if (target.starts_with("quenox/")) return "quenox";
    if (!target.starts_with("zorva/")) return "";
    // 6 is the length of "zorva/". For "zorva/broker/x.hpp" the next slash is at 12, so substr(6,
    // 6) gives "broker"; "zorva/x.hpp" has no second slash and gives the empty string.
    auto end = target.find('/', 6);
    return end == std::string::npos ? "" : target.substr(6, end - 6);
}

// The folders of the lower layers and what each may include.
const std::map<std::string, std::set<std::string>>& lower_layers() {
    // The values are names as module_of returns them, so a folder must list its own module too, as
    // src/net lists net.
    static const std::map<std::string, std::set<std::string>> layers = {
        {"packages/base", {"base"}},
        {"packages/quenox-worktrees", {"base", "quenox"}},
        {"packages/zorva-lane-receipts", {"base", "lane_receipts"}},
        {"src/platform", {"base", "platform"}},
        {"src/net", {"base", "net"}},
        {"src/commands", {"base", "platform", "commands"}},
        {"src/storage", {"base", "platform", "storage"}},
        {"src/broker", {"base", "platform", "commands", "storage", "broker"}},
    };
    return layers;
}

TEST(Layering, LowerLayersIncludeOnlyWhatIsBelowThem) {
    for (const auto& [folder, allowed] : lower_layers()) {
        auto includes = quoted_includes(folder);
        // An empty list would let the loop below pass without checking anything.
        EXPECT_FALSE(includes.empty()) << folder;
        for (const Include& inc : includes) {
            std::string module = module_of(inc.target);
            if (module.empty()) continue;  // the module's own private headers
            EXPECT_TRUE(allowed.contains(module)) << inc.file << " includes " << inc.target;
        }
    }
}

TEST(Layering, NoModuleReachesIntoTheAppOrAnotherModulesPrivateFolder) {
    for (const char* root : {"src", "packages"}) {
        for (const Include& inc : quoted_includes(root)) {
            // The app may include its own headers; the two checks further down bind it as well.
            bool in_app = inc.file.starts_with("src/app/");
            if (!in_app) {
                EXPECT_NE(module_of(inc.target), "app") << inc.file << " includes " << inc.target;
            }
            EXPECT_EQ(inc.target.find("src/"), std::string::npos) << inc.file << " includes " << inc.target;
            EXPECT_FALSE(inc.target.starts_with("../")) << inc.file << " includes " << inc.target;
        }
    }
}

TEST(Layering, EveryCommandNameInTheAppIsOneOfTheShellsOwn) {
    static const std::regex name(R"("(zorva_[a-z0-9_]+)\")");
    const std::set<std::string> own = {"zorva_keep_awake_set", "zorva_render_failure_log",
                                       "zorva_native_auth_custody_set_aside_take"};
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "src/app")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) found.insert((*it)[1].str());
    }
    // Compared as sets: a new name fails, and so does one of these that disappears, while repeats
    // count once.
    EXPECT_EQ(found, own);
}

}  // namespace
