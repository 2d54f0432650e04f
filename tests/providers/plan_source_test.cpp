// The plan-source runs against the fake sidecar host: the request each writes, the value
// forms of a usable reply, the host's own answers (where the two runs part ways), and a
// host that never answers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/providers/plan_source.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace le = local_execution;
using le::HostRun;
using le::LocalSystemMapError;
using le::PlanSourceAnswer;
using le::PlanSourceOutcome;

// Checks both plan-source runs in two ways: by starting the fake host through PlanHost, and by
// handing reply text straight to judge_plan_source_reply. PlanHost gives each test its own
// temporary folder and steers the fake through environment variables. Snapshot, inputs_json and
// ready build replies as raw text, so that malformed JSON can be written as easily as good JSON.
// Their {contract} and {requestId} placeholders must be filled before a reply is judged: the form
// table fills them itself for direct judging, and leaves them to the fake's "template" scenario
// otherwise. outcome_text then reduces any outcome to one string to compare.
const fs::path kFakeHost = ZORVA_FAKE_SIDECAR_HOST;
// The default on both sides: planning_evidence names this world and Snapshot reports it. An
// unchanged pair therefore agrees, and a case that changes one side alone tests the comparison
// between them.
const std::string kWorld = "repo_sha256_" + std::string(64, 'a');

// Repeats any character and does not check that it is a hex digit. Cases rely on that for bad
// forms, such as hex('g', 40) for a wrong character or hex('2', 41) for a wrong length.
std::string hex(char digit, std::size_t n = 64) { return std::string(n, digit); }

using support::no_children_left;

// The two forms ask opposite things of the reply. With the snapshot basis the host must report
// this same world id; with the knowledge basis that id is refused and a different one is accepted.
// Keep schemaVersion as the first member, because the "schema 3.0" case edits it by position.
json::Value planning_evidence(const std::string& world_id = kWorld, bool knowledge = false) {
    json::Value world = json::object({{"repositorySnapshotId", world_id}, {"repositoryWorldModelId", "model-1"}});
    if (knowledge) return json::object({{"schemaVersion", 3}, {"basis", "knowledge"}, {"world", world}});
    return json::object({{"schemaVersion", 2}, {"basis", "snapshot"}, {"world", world}});
}

// worldStorageRoot stays unset here, so a test that needs it in the request sets it on the
// returned value.
le::AcceptedPlanningEvidence accepted(json::Value evidence = planning_evidence()) {
    le::AcceptedPlanningEvidence e;
    // Both fingerprints are filler of the right form, not hashes of the draft or the evidence. The
    // runs still give "source" with them, so a test can change the draft or the evidence without
    // computing anything again.
    e.draftFingerprint = "sha256:" + hex('d');
    e.planningEvidenceFingerprint = "sha256:" + hex('e');
    // Stored out of order: the host gets every object's members sorted.
    e.draft = json::object({{"title", "Plan"}, {"steps", json::array({json::object({{"z", 1}, {"a", 2.0}})})}});
    e.planningEvidence = std::move(evidence);
    return e;
}

// The first four values make up the request id, in this order; the last is the acceptance time,
// which is sent to the host but does not enter the id.
const le::AcceptedPlanIdentity kIdentity{"acct-1", "repo-1", "pws-1", "rev-1", "2026-01-02T03:04:05.000Z"};

// One fake host with its own folders. Only the markers folder is created; repository and
// destination are just paths that go into the requests, and the fake answers without either
// existing.
struct PlanHost {
    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed after them.
    support::TempDir dir{"zorva-plan-source"};
    // The fake leaves one file here for each start, holding what it read on standard input. The
    // number of files is thus the number of hosts started.
    fs::path markers = dir.path() / "markers";
    fs::path output = dir.path() / "output";
    fs::path repository = dir.path() / "repo";
    fs::path destination = dir.path() / "plan";
    le::SidecarHostProgram host;

    PlanHost() {
        fs::create_directory(markers);
        auto pinned = broker::pin_executable_open(kFakeHost);
        EXPECT_TRUE(pinned.has_value());
        // The pinned descriptor moves into a shared pointer, so copies of host refer to one
        // descriptor instead of each needing its own. A null pointer here means a program that
        // cannot be started, as the deadline test shows.
        host = le::SidecarHostProgram{kFakeHost, std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
    }
    // Gives fresh options on every call, so a test may change its copy, for example to shorten the
    // deadline, without touching later runs.
    le::HostRunOptions scenario(const std::string& name) const {
        le::HostRunOptions options;
        options.environment = {{"FAKE_SIDECAR_HOST_SCENARIO", name},
                               {"FAKE_SIDECAR_HOST_OUTPUT", output.native()},
                               {"FAKE_SIDECAR_HOST_MARKERS", markers.native()}};
        return options;
    }
    // Replaces the whole reply. The temporary stream is closed at the end of the statement, so the
    // text is on disk before a host started afterwards can read it. Binary mode keeps line ends as
    // they were written.
    void reply(const std::string& text) const { std::ofstream(output, std::ios::binary) << text; }
    PlanSourceOutcome plan_source(const std::string& scenario_name, const le::AcceptedPlanningEvidence& e = accepted()) const {
        return providers::run_plan_source_host(host, repository, kIdentity, e, scenario(scenario_name));
    }
    // Differs from plan_source in also passing the destination. Both take the same scenario names,
    // so one scenario can be put to both runs and the outcomes compared.
    PlanSourceOutcome materialize(const std::string& scenario_name, const le::AcceptedPlanningEvidence& e = accepted()) const {
        return le::run_plan_source_materialize_host(host, repository, destination, kIdentity, e, scenario(scenario_name));
    }
    // Directory iteration has no defined order, so a caller may use the count as it is but must
    // sort before comparing contents.
    std::vector<std::string> inputs() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(markers)) all.push_back(support::read_file(entry.path()));
        return all;
    }
};

// "source" is what remains once the error and the two answers are ruled out. The verified contents
// are not part of the text, so a test that cares about them has to read the variant itself.
std::string outcome_text(const PlanSourceOutcome& outcome) {
    if (auto* error = std::get_if<LocalSystemMapError>(&outcome)) return std::string(le::system_map_error_code(*error));
    if (auto* answer = std::get_if<PlanSourceAnswer>(&outcome))
        return *answer == PlanSourceAnswer::Unavailable ? "unavailable" : "requires captured inputs";
    return "source";
}

// A snapshot's members as JSON text, any of them replaced (an empty text leaves it out).
struct Snapshot {
    // Each field holds JSON text with its own quotes, not a plain value. That lets a case tell
    // apart 1, 1.0 and "1", which the reader treats differently.
    std::string schemaVersion = "1";
    std::string repositorySnapshotId = '"' + kWorld + '"';
    std::string repositoryIdentityHash = "\"sha256_" + hex('1') + '"';
    // The default commit has 40 digits and the default tree 64, so the plain well-formed reply
    // already shows that the two lengths need not match.
    std::string baselineCommitHash = '"' + hex('2', 40) + '"';
    std::string baselineTreeHash = '"' + hex('3', 64) + '"';
    // Empty by default, which leaves the member out. That is not the same as the text null, which
    // is also accepted, or as a quoted empty string, which is refused as an authority mismatch.
    std::string worktreeDeltaHash;
    std::string submoduleStateHash;
    std::string captureReleaseId = "\"worldrel_sha256_" + hex('5') + '"';
    // Appended as it stands after the last member, so it must bring its own leading comma.
    std::string extra;

    std::string json() const {
        std::string out = "{";
        auto add = [&](const char* name, const std::string& value) {
            if (value.empty()) return;
            // A length above 1 means that something already follows the opening brace, so a comma
            // is due. This keeps the commas right whichever members are left out, the first one
            // included.
            if (out.size() > 1) out += ',';
            out += '"' + std::string(name) + "\":" + value;
        };
        add("schemaVersion", schemaVersion);
        add("repositorySnapshotId", repositorySnapshotId);
        add("repositoryIdentityHash", repositoryIdentityHash);
        add("baselineCommitHash", baselineCommitHash);
        add("baselineTreeHash", baselineTreeHash);
        add("worktreeDeltaHash", worktreeDeltaHash);
        add("submoduleStateHash", submoduleStateHash);
        add("captureReleaseId", captureReleaseId);
        return out + extra + "}";
    }
};

// The counts are text so that values such as -1 can be written. The digest is quoted here and must
// be passed without quotes, unlike the fields of Snapshot; extra needs a leading comma.
std::string inputs_json(const std::string& digest, const std::string& files, const std::string& bytes,
                        const std::string& extra = "") {
    return R"({"digest":")" + digest + R"(","fileCount":)" + files + R"(,"byteCount":)" + bytes + extra + "}";
}

// The opening brace is at index 0 and a member follows at once, so insert(1, ...) with a trailing
// comma puts another member in front. The table uses this for extra and repeated members.
std::string ready(const std::string& snapshot, const std::string& inputs = "null") {
    return R"({"contractVersion":"{contract}","requestId":"{requestId}","status":"ready","snapshot":)" + snapshot +
           R"(,"capturedInputs":)" + inputs + "}";
}

// ---- the requests -----------------------------------------------------------------------------

TEST(PlanSourceRequest, GoldensWithAndWithoutTheWorldStoreAndTheDestination) {
    // A null member and keys out of order: the expected text keeps the null and sorts the keys,
    // giving {"a":null,"b":1}.
    le::AcceptedPlanningEvidence e = accepted(json::object({{"world", json::object({{"b", 1}, {"a", nullptr}})}}));
    auto request = le::accepted_plan_host_request("zorva-local-plan-source-host.v1", "/r/one", kIdentity, e);
    // Taken from the code under test, so the goldens fix where the id stands and not its value.
    // The checks further down cover its shape: 42 characters are the 10 of "local-map-" and 32
    // more.
    const std::string id = le::system_map_digest(kIdentity);
    // The part that is the same in all four goldens. Sorting applies inside draft and
    // planningEvidence only; the outer members keep a fixed order that is not alphabetical. The
    // number 2.0 must also stay 2.0 and not shrink to 2.
    const std::string tail = R"("accountId":"acct-1","repositoryHandleId":"repo-1","planWorkspaceId":"pws-1",)"
                             R"("acceptedRevisionId":"rev-1","acceptedAt":"2026-01-02T03:04:05.000Z",)"
                             R"("draft":{"steps":[{"a":2.0,"z":1}],"title":"Plan"},"draftFingerprint":"sha256:)" +
                             hex('d') + R"(","planningEvidence":{"world":{"a":null,"b":1}},)"
                             R"("planningEvidenceFingerprint":"sha256:)" + hex('e') + R"("})";
    EXPECT_EQ(*le::write_accepted_plan_host_request(request),
              R"({"contractVersion":"zorva-local-plan-source-host.v1","requestId":")" + id +
                  R"(","repositoryPath":"/r/one",)" + tail);
    // An optional path appears only when set, and always between repositoryPath and accountId,
    // with the world store ahead of the destination.
    request.worldStorageRoot = "/s/planning-world/" + hex('f');
    EXPECT_EQ(*le::write_accepted_plan_host_request(request),
              R"({"contractVersion":"zorva-local-plan-source-host.v1","requestId":")" + id +
                  R"(","repositoryPath":"/r/one","worldStorageRoot":"/s/planning-world/)" + hex('f') + R"(",)" + tail);
    request.destinationRepositoryPath = "/w/plan";
    EXPECT_EQ(*le::write_accepted_plan_host_request(request),
              R"({"contractVersion":"zorva-local-plan-source-host.v1","requestId":")" + id +
                  R"(","repositoryPath":"/r/one","worldStorageRoot":"/s/planning-world/)" + hex('f') +
                  R"(","destinationRepositoryPath":"/w/plan",)" + tail);
    // The fourth combination, a destination without a world store, shows that neither optional
    // member depends on the other.
    request.worldStorageRoot.reset();
    EXPECT_EQ(*le::write_accepted_plan_host_request(request),
              R"({"contractVersion":"zorva-local-plan-source-host.v1","requestId":")" + id +
                  R"(","repositoryPath":"/r/one","destinationRepositoryPath":"/w/plan",)" + tail);

    // The id: four length-framed identifiers; the acceptance time is not one of them, and a
    // boundary moved between two of them is another id.
    EXPECT_TRUE(id.starts_with("local-map-") && id.size() == 42) << id;
    le::AcceptedPlanIdentity later = kIdentity;
    later.acceptedAt = "2027-12-31T23:59:59.999Z";
    EXPECT_EQ(le::system_map_digest(later), id);
    // Joined without lengths, "acct-1r" and "epo-1" give the same text as "acct-1" and "repo-1",
    // namely acct-1repo-1. Only the length framing keeps the two ids apart.
    EXPECT_NE(le::system_map_digest("acct-1r", "epo-1", "pws-1", "rev-1"), id);
    // A path that is not UTF-8 reaches the host with U+FFFD in place of its bad byte.
    EXPECT_EQ(le::host_path_text(fs::path("/r/\xff-x")), "/r/\xEF\xBF\xBD-x");
}

TEST(PlanSourceRequest, EachRunSendsItsRequestAndOneLineFeed) {
    PlanHost h;
    le::AcceptedPlanningEvidence e = accepted();
    e.worldStorageRoot = "/state/host-local-control/planning-world/" + hex('9');
    EXPECT_EQ(outcome_text(h.plan_source("plan-source", e)), "source");
    EXPECT_EQ(outcome_text(h.materialize("plan-source", e)), "source");
    auto sent = h.inputs();
    ASSERT_EQ(sent.size(), 2u);
    // The expected bytes come from the same builder and writer that the goldens pin down, so this
    // test checks what travels to the host: the right contract for each run, the world store taken
    // from the evidence, and the line feed.
    auto plan_source = le::accepted_plan_host_request(le::host_run_spec(HostRun::PlanSource).contract, h.repository,
                                                      kIdentity, e);
    auto materialize = le::accepted_plan_host_request(le::host_run_spec(HostRun::PlanSourceMaterialize).contract,
                                                      h.repository, kIdentity, e);
    // The builder takes no destination, so it has to be set here. The plan-source request must go
    // without one.
    materialize.destinationRepositoryPath = h.destination.native();
    std::vector<std::string> expected = {*le::write_accepted_plan_host_request(plan_source) + "\n",
                                         *le::write_accepted_plan_host_request(materialize) + "\n"};
    // The markers come back in no fixed order, so both lists are sorted. The comparison then shows
    // that each request was sent once, not which came first.
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
}

// ---- the value forms -----------------------------------------------------------------------

TEST(PlanSourceForms, TheValueFormTable) {
    // evidence comes last and has a default, so a row names it only when the case depends on it.
    struct Case {
        std::string what;
        std::string reply;
        std::string expected;  // both runs
        le::AcceptedPlanningEvidence evidence = accepted();
    };
    // Applies one change to a fresh, valid Snapshot, so a row differs from the accepted reply only
    // in what it names.
    auto snap = [](auto change) {
        Snapshot s;
        change(s);
        return s.json();
    };
    // The same 64 digits in two spellings: the snapshot writes the delta as sha256_ and the
    // captured inputs write the digest as sha256:. Here the JSON quotes are part of delta;
    // inputs_json adds them for digest.
    const std::string delta = "\"sha256_" + hex('4') + '"';
    const std::string digest = "sha256:" + hex('4');
    auto with_delta = [&](const std::string& inputs) {
        return ready(snap([&](Snapshot& s) { s.worktreeDeltaHash = delta; }), inputs);
    };
    // Put in both the evidence and the reply, so the two ids are equal and the refusal can come
    // only from the upper-case digits.
    const std::string upper_world = "repo_sha256_" + hex('A');
    // The expected codes follow one split. A reply that cannot be read in the expected shape is
    // protocol_invalid: 1.0 or 4294967296 as schemaVersion, -1 files, an unknown or repeated
    // member. One that reads well but holds a value that is not allowed is authority_mismatch:
    // schema 2, 0 or 4,097 files, or 67,108,865 bytes, one more than 64 * 1024 * 1024. Unusable
    // evidence has a code of its own.
    std::vector<Case> cases = {
        {"well formed", ready(Snapshot{}.json()), "source"},
        {"64-digit commit and tree", ready(snap([](Snapshot& s) { s.baselineCommitHash = '"' + hex('2') + '"'; })), "source"},
        {"41-digit commit", ready(snap([](Snapshot& s) { s.baselineCommitHash = '"' + hex('2', 41) + '"'; })),
         "local_system_map_authority_mismatch"},
        {"39-digit tree", ready(snap([](Snapshot& s) { s.baselineTreeHash = '"' + hex('3', 39) + '"'; })),
         "local_system_map_authority_mismatch"},
        {"upper-case commit", ready(snap([](Snapshot& s) { s.baselineCommitHash = '"' + hex('A', 40) + '"'; })),
         "local_system_map_authority_mismatch"},
        {"upper-case snapshot id, equal to the world's",
         ready(snap([&](Snapshot& s) { s.repositorySnapshotId = '"' + upper_world + '"'; })),
         "local_system_map_authority_mismatch", accepted(planning_evidence(upper_world))},
        {"snapshot id of 63 digits", ready(snap([](Snapshot& s) { s.repositorySnapshotId = "\"repo_sha256_" + hex('a', 63) + '"'; })),
         "local_system_map_authority_mismatch", accepted(planning_evidence("repo_sha256_" + hex('a', 63)))},
        {"another world", ready(snap([](Snapshot& s) { s.repositorySnapshotId = "\"repo_sha256_" + hex('b') + '"'; })),
         "local_system_map_authority_mismatch"},
        {"identity hash with a colon", ready(snap([](Snapshot& s) { s.repositoryIdentityHash = "\"sha256:" + hex('1') + '"'; })),
         "local_system_map_authority_mismatch"},
        {"short release id", ready(snap([](Snapshot& s) { s.captureReleaseId = "\"worldrel_sha256_x\""; })),
         "local_system_map_authority_mismatch"},
        {"schema 2", ready(snap([](Snapshot& s) { s.schemaVersion = "2"; })), "local_system_map_authority_mismatch"},
        {"schema 1.0", ready(snap([](Snapshot& s) { s.schemaVersion = "1.0"; })), "local_system_map_protocol_invalid"},
        {"schema \"1\"", ready(snap([](Snapshot& s) { s.schemaVersion = "\"1\""; })), "local_system_map_protocol_invalid"},
        {"schema 2^32", ready(snap([](Snapshot& s) { s.schemaVersion = "4294967296"; })), "local_system_map_protocol_invalid"},
        {"empty delta text", ready(snap([](Snapshot& s) { s.worktreeDeltaHash = "\"\""; })), "local_system_map_authority_mismatch"},
        {"null delta and submodule", ready(snap([](Snapshot& s) { s.worktreeDeltaHash = s.submoduleStateHash = "null"; })), "source"},
        {"submodule hash", ready(snap([](Snapshot& s) { s.submoduleStateHash = "\"sha256_" + hex('6') + '"'; })), "source"},
        {"upper-case submodule hash", ready(snap([](Snapshot& s) { s.submoduleStateHash = "\"sha256_" + hex('F') + '"'; })),
         "local_system_map_authority_mismatch"},
        {"delta with its captured inputs", with_delta(inputs_json(digest, "1", "0")), "source"},
        {"4,096 files and 64 MiB", with_delta(inputs_json(digest, "4096", "67108864")), "source"},
        {"0 files", with_delta(inputs_json(digest, "0", "0")), "local_system_map_authority_mismatch"},
        {"4,097 files", with_delta(inputs_json(digest, "4097", "1")), "local_system_map_authority_mismatch"},
        {"64 MiB and a byte", with_delta(inputs_json(digest, "1", "67108865")), "local_system_map_authority_mismatch"},
        {"-1 files", with_delta(inputs_json(digest, "-1", "1")), "local_system_map_protocol_invalid"},
        {"digest left as sha256_", with_delta(inputs_json("sha256_" + hex('4'), "1", "1")),
         "local_system_map_authority_mismatch"},
        {"digest of another delta", with_delta(inputs_json("sha256:" + hex('5'), "1", "1")),
         "local_system_map_authority_mismatch"},
        {"captured inputs without a delta", ready(Snapshot{}.json(), inputs_json(digest, "1", "1")),
         "local_system_map_authority_mismatch"},
        {"knowledge basis, the world's own id", ready(Snapshot{}.json()), "local_system_map_authority_mismatch",
         accepted(planning_evidence(kWorld, true))},
        {"knowledge basis, a fresh id", ready(snap([](Snapshot& s) { s.repositorySnapshotId = "\"repo_sha256_" + hex('c') + '"'; })),
         "source", accepted(planning_evidence(kWorld, true))},
        {"schema 3.0 is no knowledge basis", ready(Snapshot{}.json()), "source", [] {
             json::Value e = planning_evidence(kWorld, true);
             // Position 0 is schemaVersion. As the double 3.0 it no longer selects the knowledge
             // rule, so the world's own id is accepted; with the integer 3 the same reply is a
             // mismatch.
             e.as_object()[0].value = json::Value(3.0);
             return accepted(std::move(e));
         }()},
        {"evidence without a world id", ready(Snapshot{}.json()), "local_system_map_evidence_invalid",
         accepted(json::object({{"world", json::object({{"repositorySnapshotId", 7}})}}))},
        {"an extra member at the top", ready(Snapshot{}.json()).insert(1, R"("x":null,)"), "local_system_map_protocol_invalid"},
        {"an extra member in the snapshot", ready(snap([](Snapshot& s) { s.extra = R"(,"note":"")"; })),
         "local_system_map_protocol_invalid"},
        {"an extra member in the inputs", with_delta(inputs_json(digest, "1", "1", R"(,"x":0)")),
         "local_system_map_protocol_invalid"},
        {"a member twice", ready(Snapshot{}.json()).insert(1, R"("status":"ready",)"), "local_system_map_protocol_invalid"},
        {"text after the reply", ready(Snapshot{}.json()) + " \n\t{}", "local_system_map_protocol_invalid"},
        {"white space after the reply", ready(Snapshot{}.json()) + " \r\n\t ", "source"},
        {"another contract", R"({"contractVersion":"zorva-local-system-map-host.v1","requestId":"{requestId}","status":"ready","snapshot":)" +
                                 Snapshot{}.json() + "}",
         "local_system_map_protocol_invalid"},
        {"another request id", R"({"contractVersion":"{contract}","requestId":"local-map-0","status":"ready","snapshot":)" +
                                   Snapshot{}.json() + "}",
         "local_system_map_protocol_invalid"},
        {"ready with a reason", ready(Snapshot{}.json()).insert(1, R"("reason":"local_plan_source_unavailable",)"),
         "local_system_map_protocol_invalid"},
        {"ready without a snapshot", ready("null", inputs_json(digest, "1", "1")), "local_system_map_protocol_invalid"},
        {"another status", R"({"contractVersion":"{contract}","requestId":"{requestId}","status":"pending"})",
         "local_system_map_protocol_invalid"},
    };
    // Every case as both runs judge the host's output; one in eight through the fake host too.
    const std::string id = le::system_map_digest(kIdentity);
    PlanHost h;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each row has a single expected text, so it also states that the two runs agree on it.
        // Replies on which they differ belong in PlanSourceAnswers.
        for (HostRun run : {HostRun::PlanSource, HostRun::PlanSourceMaterialize}) {
            // Work on a copy for each run, because the contract filled in below is not the same
            // for both.
            std::string output = c.reply;
            // The 10 is the length of "{contract}" and the 11 below that of "{requestId}". Each
            // search starts again from the front, which ends because the text put in does not
            // contain the placeholder. A row with neither placeholder passes through unchanged.
            for (std::size_t at; (at = output.find("{contract}")) != std::string::npos;)
                output.replace(at, 10, le::host_run_spec(run).contract);
            for (std::size_t at; (at = output.find("{requestId}")) != std::string::npos;) output.replace(at, 11, id);
            EXPECT_EQ(outcome_text(le::judge_plan_source_reply(output, run, id, c.evidence.planningEvidence)), c.expected)
                << c.what;
        }
        // Picks rows 0, 8, 16 and so on by position, so adding or moving a row changes which ones
        // go through a real process.
        if (i % 8 != 0) continue;
        // Sent with its placeholders still in: the fake fills them for whichever run started it,
        // so one file serves both calls below.
        h.reply(c.reply);
        EXPECT_EQ(outcome_text(h.plan_source("template", c.evidence)), c.expected) << c.what;
        EXPECT_EQ(outcome_text(h.materialize("template", c.evidence)), c.expected) << c.what;
    }
    // The checks themselves: "sha256_" paired with "sha256:", the first occurrence only.
    le::PlanSourceSnapshotV1 s;
    // Only the delta is set; the other snapshot fields keep their defaults, and the check still
    // passes. One file of 0 bytes is within the limits, while 0 files is not.
    s.worktreeDeltaHash = "sha256_" + hex('4');
    EXPECT_TRUE(le::verify_captured_inputs(s, le::CapturedPlanInputsV1{"sha256:" + hex('4'), 1, 0}).has_value());
    EXPECT_TRUE(le::is_git_object_id(hex('0', 40)) && le::is_git_object_id(hex('f', 64)));
    // Two separate reasons for refusal: 41 digits is a wrong length, as only 40 and 64 are taken,
    // and 'g' is no hex digit.
    EXPECT_FALSE(le::is_git_object_id(hex('0', 41)) || le::is_git_object_id(hex('g', 40)));
    // The right prefix with 64 good digits is not enough: a 65th makes the whole text invalid.
    EXPECT_FALSE(le::has_prefixed_sha256("sha256_" + hex('a', 65), "sha256_"));
}

// ---- the host's answers --------------------------------------------------------------------

TEST(PlanSourceAnswers, WhereThePlanSourceAndTheMaterialisationPartWays) {
    PlanHost h;
    // Unavailable with captured inputs beside it: the plan source allows no payload at all,
    // the materialisation looks only at the snapshot.
    EXPECT_EQ(outcome_text(h.plan_source("plan-source-unavailable")), "local_system_map_protocol_invalid");
    EXPECT_EQ(outcome_text(h.materialize("plan-source-unavailable")), "unavailable");
    // Only the materialisation knows "requires captured inputs".
    EXPECT_EQ(outcome_text(h.plan_source("plan-source-requires")), "local_system_map_protocol_invalid");
    EXPECT_EQ(outcome_text(h.materialize("plan-source-requires")), "requires captured inputs");

    const std::string id = le::system_map_digest(kIdentity);
    // Builds an "unavailable" reply and gives the outcome of both runs, the plan source first. The
    // tail carries its own leading comma, or is empty to leave out the reason. The contract is
    // written in directly for each run, so there are no placeholders to fill.
    auto answer = [&](const std::string& tail) {
        auto judged = [&](HostRun run) {
            std::string output = R"({"contractVersion":")" + std::string(le::host_run_spec(run).contract) +
                                 R"(","requestId":")" + id + R"(","status":"unavailable")" + tail + "}";
            return outcome_text(le::judge_plan_source_reply(output, run, id, planning_evidence()));
        };
        return std::pair(judged(HostRun::PlanSource), judged(HostRun::PlanSourceMaterialize));
    };
    using P = std::pair<std::string, std::string>;
    // The smallest reply that counts as "unavailable" for both runs. The checks after it vary one
    // thing each: null payloads count as left out, while another reason, no reason or a real
    // snapshot makes the reply invalid.
    EXPECT_EQ(answer(R"(,"reason":"local_plan_source_unavailable")"), P("unavailable", "unavailable"));
    EXPECT_EQ(answer(R"(,"snapshot":null,"capturedInputs":null,"reason":"local_plan_source_unavailable")"),
              P("unavailable", "unavailable"));
    EXPECT_EQ(answer(R"(,"reason":"local_system_map_unavailable")"),
              P("local_system_map_protocol_invalid", "local_system_map_protocol_invalid"));
    EXPECT_EQ(answer(""), P("local_system_map_protocol_invalid", "local_system_map_protocol_invalid"));
    EXPECT_EQ(answer(R"(,"snapshot":)" + Snapshot{}.json() + R"(,"reason":"local_plan_source_unavailable")"),
              P("local_system_map_protocol_invalid", "local_system_map_protocol_invalid"));
    // Captured inputs that cannot be read are no answer, even beside "unavailable".
    EXPECT_EQ(answer(R"(,"capturedInputs":{"digest":"d","fileCount":-1,"byteCount":0},"reason":"local_plan_source_unavailable")"),
              P("local_system_map_protocol_invalid", "local_system_map_protocol_invalid"));

    // The well-formed replies of the fake, through both runs and into plan worktrees' terms.
    EXPECT_EQ(outcome_text(h.plan_source("plan-source")), "source");
    auto captured = h.materialize("plan-source-captured");
    // Stops the test here on any other outcome, as the std::get below would throw.
    ASSERT_EQ(outcome_text(captured), "source");
    EXPECT_EQ(std::get<le::VerifiedPlanSource>(captured).capturedInputs,
              (le::CapturedPlanInputsV1{"sha256:" + hex('4'), 3, 4096}));
    // Carries the same four identifiers as kIdentity, because the worktree entry point takes its
    // own request type instead of an AcceptedPlanIdentity.
    zorva::plan_worktrees::PlanSourceRequest request{h.repository, "acct-1", "repo-1", "pws-1", "rev-1", "t"};
    auto options = h.scenario("plan-source-captured");
    auto worktree = providers::plan_worktree_plan_source(h.host, request, accepted(), options);
    ASSERT_TRUE(worktree.has_value()) << worktree.error();
    // Refers into worktree, so worktree has to outlive it. The conversion must keep both
    // spellings, sha256_ in the snapshot and sha256: in the captured inputs.
    auto& result = std::get<zorva::plan_worktrees::PlanSourceResult>(*worktree);
    EXPECT_EQ(result.snapshot.worktreeDeltaHash, "sha256_" + hex('4'));
    EXPECT_EQ(result.capturedInputs, (zorva::plan_worktrees::CapturedPlanInputs{"sha256:" + hex('4'), 3, 4096}));
    options = h.scenario("plan-source-requires");
    // The worktree entry point refuses "requires captured inputs", as the plan-source run does,
    // and passes the refusal on as an error text.
    EXPECT_EQ(providers::plan_worktree_plan_source(h.host, request, accepted(), options).error(),
              "local_system_map_protocol_invalid");
}

TEST(PlanSourceAnswers, AHostThatNeverAnswersIsUnavailableAtItsDeadlineAndLeavesNoChild) {
    // The real limits are checked as values, since waiting for them would take minutes. The runs
    // below use a deadline of 300 ms instead.
    EXPECT_EQ(le::host_run_spec(HostRun::PlanSource).deadline, std::chrono::seconds(120));
    EXPECT_EQ(le::host_run_spec(HostRun::PlanSourceMaterialize).deadline, std::chrono::seconds(600));
    PlanHost h;
    auto options = h.scenario("hang");
    options.deadline = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_text(providers::run_plan_source_host(h.host, h.repository, kIdentity, accepted(), options)),
              "local_system_map_host_unavailable");
    EXPECT_EQ(outcome_text(le::run_plan_source_materialize_host(h.host, h.repository, h.destination, kIdentity,
                                                                accepted(), options)),
              "local_system_map_host_unavailable");
    // Two runs of 300 ms need well under a second, so 20 seconds leaves room for a slow machine
    // and still fails if a run falls back to its own 120 or 600 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Checked after both runs, so a child left behind by either one fails it.
    EXPECT_TRUE(no_children_left());
    // Answers nothing; a program without bytes.
    EXPECT_EQ(outcome_text(h.plan_source("empty")), "local_system_map_protocol_invalid");
    // The path is good but there is no descriptor, and the run reports the host as unavailable:
    // the path alone is not enough to start it.
    le::SidecarHostProgram none{kFakeHost, nullptr};
    EXPECT_EQ(outcome_text(providers::run_plan_source_host(none, h.repository, kIdentity, accepted())),
              "local_system_map_host_unavailable");
    // A request over 524,288 bytes never starts a host.
    le::AcceptedPlanningEvidence big = accepted();
    // The draft string alone has 524,288 characters, so its quotes and the other members are
    // certain to take the request over the limit.
    big.draft = json::Value(std::string(524'288, 'x'));
    // Earlier runs in this test share the markers folder, so the check compares counts and does
    // not expect the folder to be empty.
    std::size_t before = h.inputs().size();
    EXPECT_EQ(outcome_text(h.plan_source("plan-source", big)), "local_system_map_protocol_invalid");
    EXPECT_EQ(h.inputs().size(), before);
}

}  // namespace
