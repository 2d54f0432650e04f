// The real sidecar host's rules about a repository, each on a small repository that breaks
// it: content filters of any name and any number, names it must not show, files it must not
// show, replies the program must be able to read whole, large files and many files, and the
// host's own limits on what it is asked.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <iostream>

#include <fmt/format.h>

#include "sidecar_host/plan_rig.hpp"
#include "sidecar_host/view_rig.hpp"
#include "support/booby_trap.hpp"
#include "zorva/base/text.hpp"
#include "zorva/providers/system_map.hpp"

namespace host_test {
namespace {

struct RulesRig : PlanRig, ViewCalls<RulesRig> {};

// A file of SIZE bytes that takes no room on disk (all zeros).
void sparse_file(const fs::path& path, uint64_t size) {
    fs::create_directories(path.parent_path());
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
}

// The sandbox's git in the rig's repository, given INPUT on its standard input.
std::string git_given(const RulesRig& rig, std::vector<std::string> args, std::string input) {
    base::ProcessSpec spec;
    spec.program = rig.sandbox.git_path().string();
    spec.args = std::move(args);
    spec.cwd = rig.root;
    spec.stdin_data = std::move(input);
    spec.timeout = std::chrono::seconds(60);
    auto ran = base::run_process(spec);
    EXPECT_TRUE(ran && ran->exit_code == 0);
    return ran ? ran->out : std::string();
}

// Every operation the host answers over one repository, as "ready" or its reason: the
// view's five through the app's checks, then the plan source and its materialisation.
std::vector<std::string> every_answer(const RulesRig& rig, const fs::path& destination, const json::Value& evidence) {
    std::vector<std::string> out;
    for (const auto& op : {overview(), tree(std::nullopt, 10), tree(handle('d', "src"), 10), content("README.md"),
                           diff("README.md"), system_map()}) {
        auto answer = rig.view(op);
        out.push_back(answer ? "ready" : repositories::repository_view_error_code(answer.error()));
    }
    out.push_back(outcome_text(rig.plan_source(evidence)));
    out.push_back(outcome_text(rig.materialize(destination, evidence)));
    return out;
}

// Filters the repository or the user names, under any name, are switched off or refuse the
// repository; none ever runs. An empty name is one git honours (an attribute "filter=") and
// one a command line can switch off; a name holding "=" is not (git splits "-c" at its
// first "="); a list of names longer than the host reads may hide the one that would run.
TEST(HostRules, NoContentFilterRunsWhateverItIsNamed) {
    struct Case {
        std::string what, name;
        bool in_user_config = false;
        int flood = 0;
        bool ready = true;
    };
    const std::vector<Case> cases = {
        {"an empty name", ""},
        {"an empty name in the user's configuration", "", true},
        {"a name with dots", "a.b.c"},
        {"a name holding =", "x=y", false, 0, false},
        {"a name beginning with -", "-c"},
        {"sixty thousand names beside it", "trap", false, 60'000, false},
    };
    for (const Case& c : cases) {
        RulesRig rig;
        fs::path destination = rig.sandbox.clone(rig.root, "plan");
        support::BoobyTrap trap(rig.sandbox.root());
        const std::string user_config = read_file(rig.sandbox.home() / ".gitconfig");
        for (const fs::path& repo : {rig.root, destination}) {
            const fs::path config = c.in_user_config ? rig.sandbox.home() / ".gitconfig" : repo / ".git" / "config";
            if (c.flood > 0) support::BoobyTrap::flood_filter_names(config, c.flood);
            trap.arm_named_filter(config, repo, c.name);
        }
        write_file(rig.root / "README.md", "changed\n");
        write_file(rig.root / "src/new.cpp", "\n");
        // A refused repository has no snapshot to plan on: any world will do.
        json::Value e = rig.evidence(c.ready ? rig.snapshot_id() : "repo_sha256_unknown");
        const std::vector<std::string> answers = every_answer(rig, destination, e);
        // Refused, every run that would compare content (overview, diff, snapshots) is refused;
        // listings, files and the map read no filtered content and still answer.
        const std::string refused = "local_repository_view_capture_failed";
        const std::vector<std::string> expected =
            c.ready ? std::vector<std::string>{"ready", "ready", "ready", "ready", "ready", "ready", "source", "source"}
                    : std::vector<std::string>{refused, "ready", "ready", "ready", refused, "ready", "unavailable",
                                               "unavailable"};
        EXPECT_EQ(answers, expected) << c.what;
        EXPECT_EQ(trap.sprung(), std::vector<std::string>{}) << c.what;
        write_file(rig.sandbox.home() / ".gitconfig", user_config);
    }
}

// A name the host cannot show refuses the whole listing, tracked or not, at the top or
// deeper: the tree, the overview and the snapshot answer alike, and the host never falls
// over on it. ".git" is a name git keeps to itself in any case.
TEST(HostRules, UnsafeNamesRefuseTheListingWhereverTheyAre) {
    struct Case {
        std::string what, path;
        bool tracked, top_refused = true;  // the top folder's tree reads the top folder alone
    };
    const std::vector<Case> cases = {
        {"a tracked tab", "a\tb.txt", true},
        {"a tracked control byte", "ctl\x01.txt", true},
        {"a tracked name that is not UTF-8", "bad\xff.txt", true},
        {"a tracked tab deeper down", "src/a\tb.txt", true},
        {"a tracked line feed", "line\nfeed.txt", true},
        {"an untracked .GIT folder", ".GIT/config", false},
        {"an untracked .Git folder deeper down", "src/.Git/config", false, false},
    };
    for (const Case& c : cases) {
        RulesRig rig;
        write_file(rig.root / c.path, "x\n");
        if (c.tracked) {
            rig.sandbox.git_ok(rig.root, {"add", "--", c.path});
            rig.sandbox.git_ok(rig.root, {"commit", "-qm", "unsafe"});
        }
        const std::string deeper = c.path.starts_with("src/") ? handle('d', "src") : std::string();
        if (c.top_refused) {
            EXPECT_EQ(rig.view(tree(std::nullopt, 10)).error(), host_reason("unsafe_path")) << c.what;
        }
        EXPECT_EQ(rig.view(overview()).error(), host_reason("unsafe_path")) << c.what;
        if (!deeper.empty()) {
            EXPECT_EQ(rig.view(tree(deeper, 10)).error(), host_reason("unsafe_path")) << c.what;
        }
        EXPECT_EQ(outcome_text(rig.plan_source(rig.evidence("repo_sha256_unknown"))), "unavailable") << c.what;
    }
    EXPECT_TRUE(no_children_left());
}

// Every private name the host's note lists, in any case, at the top and deeper: never
// listed, refused by handle, never captured and never copied into a plan worktree.
TEST(HostRules, EveryPrivateNameStaysPrivate) {
    const std::vector<std::string> names = {
        ".env",        ".env.local",  ".ENVRC",     "id_rsa",           "id_dsa",      "ID_ECDSA",   "id_ed25519",
        ".netrc",      ".npmrc",      ".PyPIrc",    "credentials",      ".git-credentials", "known_hosts",
        "server.pem",  "server.KEY",  "client.p12", "client.pfx",       "release.keystore", "store.jks"};
    RulesRig rig;
    write_file(rig.root / "src/shown.txt", "shown\n");
    std::vector<std::string> paths;
    for (const std::string& name : names)
        for (const std::string& folder : {std::string(), std::string("src/")}) {
            paths.push_back(folder + name);
            write_file(rig.root / paths.back(), "secret of " + paths.back() + "\n");
        }
    const std::vector<std::string> top = rig.names(tree(std::nullopt, 100));
    const std::vector<std::string> src = rig.names(tree(handle('d', "src"), 100));
    EXPECT_EQ(top, (std::vector<std::string>{"README.md:file", "package.json:file", "run.sh:file", "src:directory"}));
    EXPECT_EQ(src, (std::vector<std::string>{"main.cpp:file", "shown.txt:file", "util:directory"}));
    for (const std::string& path : paths) {
        EXPECT_EQ(rig.view(content(path)).error(), host_reason("excluded_private_path")) << path;
        EXPECT_EQ(rig.view(diff(path)).error(), host_reason("excluded_private_path")) << path;
    }
    json::Value e = rig.evidence(rig.snapshot_id());
    auto source = rig.plan_source(e);
    ASSERT_TRUE(std::holds_alternative<VerifiedPlanSource>(source)) << outcome_text(source);
    ASSERT_TRUE(std::get<VerifiedPlanSource>(source).capturedInputs.has_value());
    EXPECT_EQ(std::get<VerifiedPlanSource>(source).capturedInputs->fileCount, 1u);
    fs::path destination = rig.sandbox.clone(rig.root, "plan");
    EXPECT_EQ(outcome_text(rig.materialize(destination, e)), "source");
    EXPECT_EQ(read_file(destination / "src/shown.txt"), "shown\n");
    for (const std::string& path : paths) EXPECT_FALSE(fs::exists(destination / path)) << path;

    // The overview counts the files the view shows, tracked or not: with the top folder's
    // private files committed, still the five tracked and the one untracked.
    std::vector<std::string> add = {"add", "--"};
    for (const std::string& name : names) add.push_back(name);
    rig.sandbox.git_ok(rig.root, add);
    rig.sandbox.git_ok(rig.root, {"commit", "-qm", "private"});
    json::Value o = rig.projection(overview());
    EXPECT_EQ(o.find("trackedFiles")->as_u64(), 5u);
    EXPECT_EQ(o.find("untrackedFiles")->as_u64(), 1u);
}

// The program reads at most 4 MiB of a reply. A window of lines that would escape past it
// holds the lines that fit and says where to go on; a single line that cannot fit is a
// file too large to show, never a reply the program must call a breach.
TEST(HostRules, ViewRepliesStayWithinWhatTheProgramReads) {
    RulesRig rig;
    std::string long_lines;
    for (int i = 0; i < 100; ++i) long_lines += std::string(60'000, static_cast<char>('a' + i % 26)) + "\n";
    write_file(rig.root / "wide.txt", long_lines);
    for (const auto& op : {content("wide.txt"), LocalRepositoryViewOperation{ViewOperationKind::Diff, std::nullopt,
                                                                            handle('f', "wide.txt"), 0, 100}}) {
        std::vector<std::string> seen;
        uint64_t cursor = 0;
        for (int pages = 0; pages < 10; ++pages) {
            LocalRepositoryViewOperation page = op;
            page.cursor = cursor;
            json::Value window = rig.projection(page);
            ASSERT_TRUE(window.find("lines")) << pages;
            for (const std::string& line : lines_of(window)) seen.push_back(line);
            const json::Value* next = window.find("nextCursor");
            if (!next || next->is_null()) break;
            EXPECT_GT(next->as_u64().value_or(0), cursor);
            cursor = next->as_u64().value_or(0);
        }
        const std::size_t header = op.kind == ViewOperationKind::Diff ? 2 : 0;  // the diff's "---" and "+++" lines
        ASSERT_EQ(seen.size(), 100 + header);
        EXPECT_EQ(seen.back(), (header ? "+" : "") + std::string(60'000, static_cast<char>('a' + 99 % 26)));
    }
    struct Case {
        std::string what, bytes;
    };
    const std::vector<Case> too_large = {
        {"a 5 MiB line", std::string(5 * 1024 * 1024, 'x')},
        {"1 MiB of U+0001", std::string(1024 * 1024, '\x01')},
    };
    for (const Case& c : too_large) {
        write_file(rig.root / "one-line.min.js", c.bytes);
        EXPECT_EQ(rig.view(content("one-line.min.js")).error(), host_reason("file_size_exceeded")) << c.what;
        // The diff's two header lines fit; its one long line does not.
        json::Value head = rig.projection(diff("one-line.min.js"));
        EXPECT_EQ(lines_of(head).size(), 2u) << c.what;
        EXPECT_EQ(head.find("nextCursor")->as_u64(), 2u) << c.what;
        LocalRepositoryViewOperation rest = diff("one-line.min.js");
        rest.cursor = 2;
        EXPECT_EQ(rig.view(rest).error(), host_reason("file_size_exceeded")) << c.what;
    }
}

// The overview and the snapshot read a file of any size for its digest, never holding it:
// one large untracked file does not refuse the overview, and thirty of 60 MiB beside one of
// 400 MiB keep the host well within 256 MiB, in the view and in the plan source alike. Past the capture
// limits the plan source has no source to give.
TEST(HostRules, LargeFilesAreDigestedWithoutBeingHeld) {
    RulesRig rig;
    sparse_file(rig.root / "big/one.bin", 64 * 1024 * 1024 + 1);
    json::Value o = rig.projection(overview());
    EXPECT_EQ(o.find("untrackedFiles")->as_u64(), 1u);
    EXPECT_EQ(o.find("changedFiles")->as_u64(), 1u);
    const std::string first = o.find("snapshotId")->as_string();
    EXPECT_EQ(outcome_text(rig.plan_source(rig.evidence(first))), "unavailable");

    fs::remove(rig.root / "big/one.bin");
    for (int i = 0; i < 30; ++i) sparse_file(rig.root / "big" / ("part-" + std::to_string(i) + ".bin"), 60 * 1024 * 1024);
    // And one far past the capture limit, read before them: none of it is kept either.
    sparse_file(rig.root / "big/huge.bin", 400 * 1024 * 1024);
    const fs::path peak = rig.sandbox.root() / "peak";
    auto peak_kib = [&](std::string_view flag, const std::string& request) {
        base::ProcessSpec spec;
        spec.program = "/usr/bin/time";
        spec.args = {"-f", "%M", "-o", peak.string(), kHost.string(), std::string(flag)};
        spec.stdin_data = request + "\n";
        spec.stderr_null = true;
        spec.timeout = std::chrono::seconds(120);
        auto ran = base::run_process(spec);
        EXPECT_TRUE(ran && ran->exit_code == 0);
        return std::make_pair(ran ? ran->out : std::string(), std::stoull("0" + read_file(peak)));
    };
    const std::string view_request = R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":"r",)"
                                     R"("repositoryPath":)" + json::write(json::Value(rig.canonical.string())) +
                                     R"(,"accountId":"a","repositoryHandleId":"h","operation":{"kind":"overview"}})";
    auto [view_reply, view_peak] = peak_kib("--local-repository-view", view_request);
    EXPECT_NE(view_reply.find(R"(\"changedFiles\":31)"), std::string::npos) << view_reply.substr(0, 400);
    EXPECT_LT(view_peak, 256u * 1024) << "KiB at the overview's peak";
    std::string_view contract = local_execution::host_run_spec(HostRun::PlanSource).contract;
    auto [plan_reply, plan_peak] = peak_kib("--local-plan-source", rig.planning_request(contract, rig.evidence("x")));
    EXPECT_NE(plan_reply.find("local_plan_source_unavailable"), std::string::npos) << plan_reply.substr(0, 400);
    EXPECT_LT(plan_peak, 256u * 1024) << "KiB at the plan source's peak";
    std::cout << "[ peak ] overview " << view_peak << " KiB, plan source " << plan_peak << " KiB\n";
}

// Far more files than a reply could list: 100,001 tracked in the top folder itself, beside
// a folder. All but the last are kept out of the worktree as a sparse checkout keeps them
// (writing that many files would be most of the test's time). Every view answers, with
// bounded replies and exact counts.
TEST(HostRules, ARepositoryOfMoreThanAHundredThousandFilesIsViewed) {
    RulesRig rig;
    constexpr int kFiles = 100'001;
    auto git_with_input = [&](std::vector<std::string> args, std::string input) {
        return git_given(rig, std::move(args), std::move(input));
    };
    std::string blob = git_with_input({"hash-object", "-w", "--stdin"}, "tracked\n");
    blob.pop_back();
    std::string entries, sparse;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        entries += "100644 " + blob + "\t" + name + "\n";
        if (i + 1 < kFiles) sparse += name + "\n";
    }
    git_with_input({"update-index", "--index-info"}, entries);
    git_with_input({"update-index", "--skip-worktree", "--stdin"}, sparse);
    write_file(rig.root / "f100000", "tracked\n");
    rig.sandbox.git_ok(rig.root, {"commit", "-qm", "many"});
    write_file(rig.root / "fresh.txt", "new\n");

    json::Value o = rig.projection(overview());
    EXPECT_EQ(o.find("trackedFiles")->as_u64(), 5u + kFiles);
    EXPECT_EQ(o.find("untrackedFiles")->as_u64(), 1u);
    EXPECT_EQ(o.find("changedFiles")->as_u64(), 1u);
    json::Value top = rig.projection(tree(std::nullopt, 3));
    EXPECT_EQ(top.find("totalEntries")->as_u64(), 5u + kFiles);  // README.md, package.json, run.sh, src, fresh.txt
    EXPECT_EQ(rig.names(tree(std::nullopt, 3)), (std::vector<std::string>{"README.md:file", "f0:missing", "f1:missing"}));
    EXPECT_EQ(rig.names(tree(handle('d', "src"), 10)), (std::vector<std::string>{"main.cpp:file", "util:directory"}));
    EXPECT_EQ(lines_of(rig.projection(content("f100000"))), std::vector<std::string>{"tracked"});
    json::Value map = rig.projection(system_map());
    EXPECT_EQ(map.find("areas")->as_array().at(0).find("files")->as_u64(), 3u + kFiles);
    EXPECT_EQ(outcome_text(rig.plan_source(rig.evidence(o.find("snapshotId")->as_string()))), "source");
}

// A commit of exactly FILES (path and content), written into git's objects and index
// alone: the map reads HEAD, so a large tree costs the worktree nothing.
void commit_only(const RulesRig& rig, const std::vector<std::pair<std::string, std::string>>& files) {
    std::map<std::string, std::string> blobs;
    std::string entries;
    for (const auto& [path, content] : files) {
        auto [at, fresh] = blobs.try_emplace(content);
        if (fresh) at->second = base::trim_white_space(git_given(rig, {"hash-object", "-w", "--stdin"}, content));
        entries += "100644 " + at->second + "\t" + path + "\n";
    }
    rig.sandbox.git_ok(rig.root, {"read-tree", "--empty"});
    git_given(rig, {"update-index", "--index-info"}, entries);
    rig.sandbox.git_ok(rig.root, {"commit", "-qm", "manifests", "--allow-empty"});
}

// A package.json named NAME with COUNT dependencies, each name NAME_BYTES long at least.
std::string package_json(std::size_t count, std::size_t name_bytes, std::string_view name = "pkg") {
    std::string text = R"({"name":)" + json::write(json::Value(std::string(name))) + R"(,"dependencies":{)";
    for (std::size_t i = 0; i < count; ++i) {
        std::string dependency = fmt::format("d{:04}", i);
        dependency.resize(std::max(dependency.size(), name_bytes), 'x');
        text += (i ? "," : "") + json::write(json::Value(dependency)) + R"(:"^1.0.0")";
    }
    return text + "}}";
}

std::string_view map_contract() { return local_execution::host_run_spec(HostRun::SystemMap).contract; }

// The accepted plan's map through the app's run and checks: its projection, or the reason.
base::Result<json::Value, std::string> accepted_map(const RulesRig& rig) {
    auto text = providers::run_system_map_host(rig.host, rig.canonical, rig.identity,
                                               PlanRig::accepted(rig.evidence("repo_sha256_any")));
    if (!text) return base::fail(std::string(local_execution::system_map_error_code(text.error())));
    return *json::parse(*text);
}

// The bytes of the host's own reply to the accepted plan's map, line feed included.
std::string accepted_map_reply(const RulesRig& rig) {
    auto raw = local_execution::run_sidecar_host_once(rig.host, HostRun::SystemMap,
                                                      rig.planning_request(map_contract(), rig.evidence("repo_sha256_any")));
    EXPECT_TRUE(raw.has_value());
    return raw ? *raw : std::string();
}

// What a map left out, as "<dependencies>/<manifests>", or "none".
std::string omitted(const json::Value& map) {
    const json::Value* note = map.find("detailOmitted");
    if (!note) return "none";
    return std::to_string(note->find("dependencies")->as_u64().value_or(0)) + "/" +
           std::to_string(note->find("manifests")->as_u64().value_or(0));
}

// The map is ours to shape: whatever a repository's manifests hold, the host answers within
// each run's cap (2 MiB for the accepted plan's map, 4 MiB for the live view's), keeping
// every manifest's first dependencies alike, or else the first manifests, and saying what
// it left out. An ordinary JS monorepo, the largest map the host makes, and manifests whose
// paths and names alone outgrow the room.
struct MapCase {
    std::string what;
    std::size_t manifests, dependencies, name_bytes, path_bytes, package_name_bytes;
    std::string accepted_omitted, live_omitted;
    friend void PrintTo(const MapCase& c, std::ostream* out) { *out << c.what; }
};
const MapCase kMapCases[] = {
    {"an_ordinary_JS_monorepo", 300, 100, 30, 0, 3, "1800/0", "none"},
    {"the_largest_map", 500, 1'000, 5, 0, 3, "458000/0", "414000/0"},
    {"manifests_whose_paths_and_names_outgrow_the_room", 500, 10, 5, 4'000, 256, "5000/18", "none"},
};
class HostMapWithinItsCap : public ::testing::TestWithParam<MapCase> {};

TEST_P(HostMapWithinItsCap, TheMapKeepsWithinEachRunsCap) {
    const MapCase& c = GetParam();
    RulesRig rig;
    std::vector<std::pair<std::string, std::string>> files;
    const std::string manifest = package_json(c.dependencies, c.name_bytes, std::string(c.package_name_bytes, 'n'));
    for (std::size_t i = 0; i < c.manifests; ++i) {
        std::string folder = fmt::format("packages/p{:03}", i);
        while (folder.size() + 14 < c.path_bytes)
            folder += "/" + std::string(std::min<std::size_t>(200, c.path_bytes - folder.size() - 14), 'd');
        files.emplace_back(folder + "/package.json", manifest);
    }
    commit_only(rig, files);
    auto accepted = accepted_map(rig);
    ASSERT_TRUE(accepted.has_value()) << c.what << ": " << accepted.error();
    EXPECT_EQ(omitted(*accepted), c.accepted_omitted) << c.what;
    json::Value live = rig.projection(system_map());
    EXPECT_EQ(omitted(live), c.live_omitted) << c.what;
    // The manifests kept come first, each with as many of its first dependencies as the others.
    const auto& kept = accepted->find("manifests")->as_array();
    ASSERT_FALSE(kept.empty()) << c.what;
    EXPECT_EQ(kept.front().find("path")->as_string(), files.front().first) << c.what;
    EXPECT_EQ(json::write(*kept.front().find("dependencies")), json::write(*kept.back().find("dependencies")))
        << c.what;
    EXPECT_EQ(live.find("areas")->as_array().size(), 1u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Maps, HostMapWithinItsCap, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<MapCase>& info) { return info.param.what; });

// At the cap's edge: a map whose reply is exactly 2,097,152 bytes with its line feed is
// answered whole; one byte more and it keeps fewer dependencies, says so, and still fits.
// The sizes are measured on the host's own replies, a manifest's path padding the last bytes.
TEST(HostRules, TheAcceptedMapAtItsCapsEdge) {
    constexpr std::size_t kCap = 2'097'152;
    RulesRig rig;
    const std::string full = package_json(1'000, 5);
    auto reply_for = [&](std::size_t manifests, std::size_t pad_dependencies, std::size_t pad_bytes) {
        std::vector<std::pair<std::string, std::string>> files;
        for (std::size_t i = 0; i < manifests; ++i) files.emplace_back(fmt::format("m/p{:03}/package.json", i), full);
        files.emplace_back("pad/" + std::string(pad_bytes + 1, 'x') + "/package.json", package_json(pad_dependencies, 5));
        commit_only(rig, files);
        return accepted_map_reply(rig);
    };
    const std::size_t one = reply_for(1, 0, 0).size(), per_manifest = reply_for(2, 0, 0).size() - one;
    const std::size_t manifests = 1 + (kCap - one) / per_manifest;
    const std::size_t first = reply_for(manifests, 1, 0).size();
    const std::size_t per_dependency = reply_for(manifests, 2, 0).size() - first;
    ASSERT_LE(first, kCap);
    const std::size_t dependencies = 1 + (kCap - first) / per_dependency;
    const std::size_t pad = kCap - reply_for(manifests, dependencies, 0).size();
    ASSERT_LT(pad, per_dependency);

    const std::string at_cap = reply_for(manifests, dependencies, pad);
    EXPECT_EQ(at_cap.size(), kCap);
    auto whole = accepted_map(rig);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(omitted(*whole), "none");

    const std::string past = reply_for(manifests, dependencies, pad + 1);
    EXPECT_LE(past.size(), kCap);
    auto cut = accepted_map(rig);
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_NE(omitted(*cut), "none");
    EXPECT_EQ(cut->find("manifests")->as_array().size(), manifests + 1);
}

// Areas are never dropped: a map whose areas alone outgrow the reply is refused, as the
// view's and the accepted plan's reasons say, never answered past what the program reads.
TEST(HostRules, AMapOfTooManyAreasIsRefused) {
    RulesRig rig;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 20'000; ++i) files.emplace_back(fmt::format("a{:05}", i) + std::string(200, 'x') + "/f", "x\n");
    commit_only(rig, files);
    EXPECT_EQ(rig.view(system_map()).error(), host_reason("entry_count_exceeded"));
    EXPECT_EQ(accepted_map(rig).error(), "local_system_map_unavailable");
}

// The host's own limits, asked of it directly: what is at a limit is read, what is one past
// it is refused as the note says.
TEST(HostRules, TheHostsLimitsHoldAtTheirEdges) {
    RulesRig rig;
    sparse_file(rig.root / "eight.bin", 8 * 1024 * 1024);
    sparse_file(rig.root / "eight-and-one.bin", 8 * 1024 * 1024 + 1);
    EXPECT_TRUE(rig.view(content("eight.bin")).has_value());
    EXPECT_EQ(rig.view(content("eight-and-one.bin")).error(), host_reason("file_size_exceeded"));
    EXPECT_EQ(rig.view(diff("eight-and-one.bin")).error(), host_reason("file_size_exceeded"));

    // A request of exactly its mode's limit is read (its id is echoed); one byte more is not.
    const std::string path = json::write(json::Value(rig.canonical.string()));
    auto view_request = [&](std::string_view operation) {
        return R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":"req-edge","repositoryPath":)" +
               path + R"(,"accountId":"a","repositoryHandleId":"h","operation":)" + std::string(operation) + "}";
    };
    auto status_of = [](const std::string& reply) {
        auto parsed = json::parse(reply);
        const json::Value* status = parsed ? parsed->find("status") : nullptr;
        const json::Value* reason = parsed ? parsed->find("reason") : nullptr;
        const json::Value* id = parsed ? parsed->find("requestId") : nullptr;
        return (status ? status->as_string() : "?") + " " + (reason && reason->is_string() ? reason->as_string() : "-") +
               " " + (id ? id->as_string() : "?");
    };
    EXPECT_EQ(status_of(run_raw({"--local-repository-view"}, view_request(R"({"kind":"file_tree","limit":100})")).out),
              "ready - req-edge");
    for (std::string_view op : {R"({"kind":"file_tree","limit":101})", R"({"kind":"file_tree","limit":0})",
                                R"({"kind":"file_content","filePathHandle":"f:0000000000000000000000000000000000000000","cursor":10000001,"limit":1})",
                                R"({"kind":"file_content","filePathHandle":"f:0000000000000000000000000000000000000000","cursor":0,"limit":101})"})
        EXPECT_EQ(status_of(run_raw({"--local-repository-view"}, view_request(op)).out),
                  "unavailable local_repository_view_unavailable req-edge")
            << op;

    struct Mode {
        std::string flag, request, echoed;
        std::size_t limit;
    };
    auto planning = [&](HostRun run) {
        return rig.planning_request(local_execution::host_run_spec(run).contract, rig.evidence("x"));
    };
    const std::vector<Mode> modes = {
        {"--local-repository-view", view_request(R"({"kind":"overview"})"), "req-edge", 16'384},
        {"--local-system-map", planning(HostRun::SystemMap), std::string(kRequestId), 524'288},
        {"--local-plan-source", planning(HostRun::PlanSource), std::string(kRequestId), 524'288},
    };
    for (const Mode& mode : modes) {
        ASSERT_LT(mode.request.size(), mode.limit);
        // JSON white space before the closing brace: the same request, any length.
        auto padded = [&](std::size_t size) {
            std::string request = mode.request;
            request.insert(request.size() - 1, size - request.size(), ' ');
            return request + "\n";
        };
        auto echoed = [&](std::size_t size) {
            auto parsed = json::parse(run_raw({mode.flag}, padded(size)).out);
            const json::Value* id = parsed ? parsed->find("requestId") : nullptr;
            return id && id->is_string() ? id->as_string() : "?";
        };
        EXPECT_EQ(echoed(mode.limit), mode.echoed) << mode.flag;
        EXPECT_EQ(echoed(mode.limit + 1), "") << mode.flag;
    }
}

}  // namespace
}  // namespace host_test
