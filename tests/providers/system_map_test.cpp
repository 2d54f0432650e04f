// The system map's parts: the accepted planning evidence proved against record, binding
// and state; the planning-world probe; the request's bytes and id; and the acceptance of
// the host's projection, with the stand-in host answering each variant for real.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/live_processes.hpp"
#include "system_map_fixture.hpp"
#include "zorva/base/digest.hpp"

namespace {

using namespace system_map_test;
using providers::AcceptedPlanIdentity;
using providers::AcceptedPlanningEvidence;
using providers::LocalSystemMapError;
namespace json = base::json;

// Folds success and error into one word, so that a table row needs just one expected column.
std::string outcome(const providers::SystemMapResult<AcceptedPlanningEvidence>& r) {
    return r ? "ok" : std::string(providers::system_map_error_code(r.error()));
}

// Builds a JSON array of n empty objects: settled(3) gives [{},{},{}] and settled(0) gives [].
std::string settled(size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += i ? ",{}" : "{}";
    return out + "]";
}

// Each row damages one thing, either before sealing, where the change flows into the sealed record
// and binding, or after it, where one side changes and the other keeps its old value. The error
// code tells the two kinds of refusal apart: the parties or cursors disagree, or the evidence
// itself can't be used.
TEST(AcceptedPlanningEvidence, TheTable) {
    struct Case {
        const char* name;
        std::function<void(Accepted&)> before;  // on the knobs, before sealing
        std::function<void(Accepted&)> after;   // on the sealed record and binding
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"as stored", {}, {}, "ok"},
        {"record cursor above the binding's",
         [](Accepted& a) {
             // Record and state stand at 3 while the binding stays at 1, where the attachment is.
             // A conversation may move on after its acceptance, so a record ahead of the binding
             // passes; the row with the binding ahead of the record is refused.
             a.doc.cursor = 3;  // the record's cursor, which the state must carry
             a.bindingCursor = 1;
         },
         {}, "ok"},
        {"state cursor at the binding's, not the record's",
         [](Accepted& a) { a.bindingCursor = 1; },
         [](Accepted& a) { a.record.sourceCursor = 3; }, "local_system_map_authority_mismatch"},
        {"binding cursor above the record's", {}, [](Accepted& a) { a.bind.sourceCursor = 2; },
         "local_system_map_authority_mismatch"},
        {"two identical attachments", [](Accepted& a) { a.doc.drafts.push_back(a.doc.drafts[0]); }, {},
         "local_system_map_evidence_invalid"},
        {"another attachment at another cursor",
         [](Accepted& a) {
             // The copy is moved to cursor 7, which leaves exactly one attachment at the binding's
             // cursor. In the row before, both copies match that cursor and the choice is
             // ambiguous, even though they are identical.
             a.doc.drafts.push_back(a.doc.drafts[0]);
             a.doc.drafts[1].sourceCursor = 7;
         },
         {}, "ok"},
        {"no attachment at the binding's cursor", [](Accepted& a) { a.doc.drafts[0].sourceCursor = 9; }, {},
         "local_system_map_evidence_invalid"},
        {"10,000 settled turns", [](Accepted& a) { a.doc.settledTurns = settled(10'000); }, {}, "ok"},
        {"10,001 settled turns", [](Accepted& a) { a.doc.settledTurns = settled(10'001); }, {},
         "local_system_map_authority_mismatch"},
        {"an integer where the binding holds a float",
         [](Accepted& a) {
             // 1 and 1.0 are equal as numbers but differ as JSON evidence, so the comparison must
             // keep integers and floats apart.
             a.doc.drafts[0].evidence = R"({"limit":1,"world":{"repositoryWorldModelId":"wm_1"}})";
             a.bindingEvidence = R"({"limit":1.0,"world":{"repositoryWorldModelId":"wm_1"}})";
         },
         {}, "local_system_map_evidence_invalid"},
        {"the same evidence in another member order",
         [](Accepted& a) {
             // Member order doesn't count, not even for the object nested inside the array:
             // {"y":2,"x":1} matches {"x":1,"y":2}.
             a.doc.drafts[0].evidence = R"({"b":1.5,"a":[1,{"y":2,"x":1}]})";
             a.bindingEvidence = R"({"a":[1,{"x":1,"y":2}],"b":1.5})";
         },
         {}, "ok"},
        {"an empty attachment id", [](Accepted& a) { a.doc.drafts[0].attachmentId = ""; }, {},
         "local_system_map_evidence_invalid"},
        {"attachment created at 0", [](Accepted& a) { a.doc.drafts[0].createdAt = 0; }, {},
         "local_system_map_evidence_invalid"},
        {"accepted at 0", [](Accepted& a) { a.acceptedAt = 0; }, {}, "local_system_map_authority_mismatch"},
        {"state without its acceptance binding", {}, [](Accepted& a) {
             // The record already holds the encoded state once sealed, so the edited document has
             // to be encoded into it again; otherwise the reset would not reach the function under
             // test.
             a.doc.acceptanceBinding.reset();
             a.record.stateCiphertextBase64 = a.doc.base64();
         },
         "local_system_map_evidence_invalid"},
        {"another conversation", {}, [](Accepted& a) { a.bind.conversationRef = "plan-chat-other"; },
         "local_system_map_authority_mismatch"},
        {"another draft fingerprint in the binding", {}, [](Accepted& a) { a.bind.draftFingerprint = digest('f'); },
         "local_system_map_authority_mismatch"},
        {"another placement", {}, [](Accepted& a) { a.bind.placement = local_placement("dev-2", a.handle); },
         "local_system_map_authority_mismatch"},
        {"another workspace in the state", {}, [](Accepted& a) { a.bind.planWorkspaceId = "pws_9"; },
         "local_system_map_authority_mismatch"},
        {"a state of another contract", [](Accepted& a) { a.doc.contractVersion = "zorva-product-conversation.v2"; },
         {}, "local_system_map_authority_mismatch"},
        {"revision 0", [](Accepted& a) { a.doc.revision = 0; }, {}, "local_system_map_authority_mismatch"},
        {"surplus padding", {}, [](Accepted& a) { a.record.stateCiphertextBase64 += "===="; },
         "local_system_map_evidence_invalid"},
        {"an unknown member in the state", [](Accepted& a) { a.doc.extraMembers = R"("note":1)"; }, {},
         "local_system_map_evidence_invalid"},
        {"more than 16 MiB decoded", {}, [](Accepted& a) {
             // 16 MiB is 16,777,216 bytes, and the text is filled up to one byte more.
             std::string text = a.doc.text();
             text.append(16'777'217 - text.size(), ' ');  // white space after the value: only the size refuses
             a.record.stateCiphertextBase64 = support::StateDocBuilder::of_text(text);
         },
         "local_system_map_evidence_invalid"},
    };
    // Every row starts from a fresh Accepted, so no change leaks into the next. The order is
    // fixed: knobs, seal(), then edits to the sealed parts. Calling seal() after the edits would
    // build the parts anew from the knobs.
    for (const Case& c : cases) {
        Accepted a;
        if (c.before) c.before(a);
        a.seal();
        if (c.after) c.after(a);
        auto evidence = providers::accepted_planning_evidence(a.record, a.bind.binding());
        EXPECT_EQ(outcome(evidence), c.expected) << c.name;
    }

    // The table checks only the verdict; this part checks what a successful call hands back.
    Accepted a;
    a.seal();
    auto evidence = providers::accepted_planning_evidence(a.record, a.bind.binding()).value();
    EXPECT_EQ(evidence.draftFingerprint, a.record.draftFingerprint);
    EXPECT_EQ(evidence.planningEvidenceFingerprint, a.record.planningEvidenceFingerprint);
    // Stays unset here, because this step reads only the record and the binding. The probe of the
    // planning world fills it in later.
    EXPECT_FALSE(evidence.worldStorageRoot);
    EXPECT_EQ(json::write(evidence.draft), R"({"steps":[{"a":1,"b":2}],"title":"first"})");
    EXPECT_EQ(json::write(evidence.planningEvidence), snapshot_evidence());
}

// ---- the world probe ---------------------------------------------------------------------------

TEST(PlanningWorldProbe, TheTable) {
    // Stands in for the state folder. It is emptied before each row, so the paths below are
    // computed once but planted anew each time.
    support::TempDir temp("zorva-planning-world");
    const fs::path repository = "/home/me/widget";
    const fs::path root = providers::planning_world_root(temp.path(), repository);
    // The last folder is named by the SHA-256 of the repository path's text, so each checkout path
    // gets a folder of its own.
    EXPECT_EQ(root, temp.path() / "host-local-control" / "planning-world" /
                        base::digest_hex(base::sha256(std::string_view("/home/me/widget"))));
    // A prefix followed by 64 hex digits, 32 of them upper-case. The row using it expects success
    // with the file name in the same case, so the id is not folded to lower case.
    const std::string upper = "repo_sha256_" + std::string(32, 'A') + std::string(32, 'f');
    struct Case {
        const char* name;
        std::string evidence;
        std::function<void()> plant;
        const char* expected;  // "root", "none" or the error
    };
    // Writes just {} as content. The row with a plain snapshot file still gives "root", so the
    // verdict rests on what kind of entry is there and not on a full snapshot inside it.
    auto file = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "{}";
    };
    // A missing entry is no error and gives "none", while an entry of the wrong kind is refused.
    // In the ill-formed id, the four ".." steps would climb from snapshots past the digest folder,
    // planning-world and host-local-control into temp, exactly where outside.json is planted.
    const std::vector<Case> cases = {
        {"no folder at all", snapshot_evidence(), [] {}, "none"},
        {"no folder, knowledge basis", kKnowledgeEvidence, [] {}, "none"},
        {"the knowledge folder", kKnowledgeEvidence, [&] { fs::create_directories(root / "knowledge-bindings"); },
         "root"},
        {"a file in place of the knowledge folder", kKnowledgeEvidence, [&] { file(root / "knowledge-bindings"); },
         "local_system_map_evidence_invalid"},
        {"a link to the knowledge folder", kKnowledgeEvidence,
         [&] {
             // The link leads to a real folder and is refused all the same: the entry itself must
             // be a folder, so the probe can't follow links when it asks for the type.
             fs::create_directories(root);
             fs::create_directories(temp.path() / "elsewhere");
             fs::create_directory_symlink(temp.path() / "elsewhere", root / "knowledge-bindings");
         },
         "local_system_map_evidence_invalid"},
        {"a snapshot file", snapshot_evidence(), [&] { file(root / "snapshots" / (snapshot_id() + ".json")); }, "root"},
        {"a link to a file", snapshot_evidence(),
         [&] {
             // The target is an ordinary file, so a check that followed the link would accept it.
             file(temp.path() / "target.json");
             fs::create_directories(root / "snapshots");
             fs::create_symlink(temp.path() / "target.json", root / "snapshots" / (snapshot_id() + ".json"));
         },
         "local_system_map_evidence_invalid"},
        {"a folder in place of the snapshot", snapshot_evidence(),
         [&] { fs::create_directories(root / "snapshots" / (snapshot_id() + ".json")); },
         "local_system_map_evidence_invalid"},
        {"a FIFO in place of the snapshot", snapshot_evidence(),
         [&] {
             // A blocking open of a FIFO for reading waits for a writer, and there is none here.
             // The kind of entry has to be settled without such an open, or this row would hang.
             fs::create_directories(root / "snapshots");
             ASSERT_EQ(::mkfifo((root / "snapshots" / (snapshot_id() + ".json")).c_str(), 0600), 0);
         },
         "local_system_map_evidence_invalid"},
        {"an upper-case id", snapshot_evidence(upper), [&] { file(root / "snapshots" / (upper + ".json")); }, "root"},
        // A file sits where the joined path would lead: the form refuses before any path exists.
        {"an ill-formed id", snapshot_evidence("../../../../outside"), [&] { file(temp.path() / "outside.json"); },
         "local_system_map_evidence_invalid"},
        {"an id one digit short", snapshot_evidence(snapshot_id().substr(1)), [] {},
         "local_system_map_evidence_invalid"},
        {"a snapshot id of another prefix", snapshot_evidence("repo_sha512_" + std::string(64, 'a')), [] {},
         "local_system_map_evidence_invalid"},
        {"schemaVersion 3 of another basis needs an id", R"({"basis":"other","schemaVersion":3,"world":{}})", [] {},
         "local_system_map_evidence_invalid"},
        {"schemaVersion 3.0 is no knowledge basis", R"({"basis":"knowledge","schemaVersion":3.0,"world":{}})",
         [&] { fs::create_directories(root / "knowledge-bindings"); }, "local_system_map_evidence_invalid"},
        {"evidence that is no object", "null", [] {}, "local_system_map_evidence_invalid"},
        {"a planning-world store that is a file", snapshot_evidence(),
         [&] { file(temp.path() / "host-local-control" / "planning-world"); }, "local_system_map_evidence_invalid"},
    };
    for (const Case& c : cases) {
        // Wipes what the previous row planted. Leftovers would change later verdicts, and mkfifo
        // fails on a name that already exists.
        fs::remove_all(temp.path());
        fs::create_directories(temp.path());
        c.plant();
        // Must be new for each row, since the probe reports its finding by writing
        // worldStorageRoot into this object.
        AcceptedPlanningEvidence evidence;
        evidence.planningEvidence = json::parse(c.evidence).value();
        auto probed = providers::find_planning_world_snapshot(temp.path(), repository, evidence);
        // Three outcomes: an error, success with a root, and success without one. The last means
        // that no planning world is stored, which the caller can go on from.
        std::string got = !probed ? std::string(providers::system_map_error_code(probed.error()))
                          : evidence.worldStorageRoot ? "root"
                                                      : "none";
        EXPECT_EQ(got, c.expected) << c.name;
        if (evidence.worldStorageRoot) {
            EXPECT_EQ(*evidence.worldStorageRoot, root.native()) << c.name;
        }
    }
}

// ---- the request -------------------------------------------------------------------------------

AcceptedPlanIdentity identity() { return {"acct-1", "repo_1", "pws_1", "rev_1", "2026-01-02T00:00:00.000Z"}; }

// Pins the request byte for byte, so a change in member order, number spelling or escaping shows
// up here.
TEST(AcceptedPlanHostRequest, GoldenBytesAndTheRequestId) {
    AcceptedPlanningEvidence evidence;
    evidence.draftFingerprint = digest('d');
    evidence.planningEvidenceFingerprint = digest('e');
    // Members are deliberately out of order and at several depths. The expected text sorts them at
    // each level, so title, steps, b becomes b, steps, title, and keeps 2.50 as spelled instead of
    // shortening it to 2.5.
    evidence.draft = json::parse(R"({"title":"x","steps":[{"z":1,"a":{"d":2.50,"c":null}}],"b":"é\n"})").value();
    evidence.planningEvidence = json::parse(R"({"world":{"repositoryWorldModelId":"wm_1"},"basis":"snapshot"})").value();
    const std::string id = providers::system_map_digest(identity());
    // Shared by both expected texts: the optional worldStorageRoot comes between repositoryPath
    // and accountId, so everything from accountId on stays the same.
    const std::string tail =
        R"("accountId":"acct-1","repositoryHandleId":"repo_1","planWorkspaceId":"pws_1","acceptedRevisionId":"rev_1",)"
        R"("acceptedAt":"2026-01-02T00:00:00.000Z","draft":{"b":"é\n","steps":[{"a":{"c":null,"d":2.50},"z":1}],"title":"x"},)"
        R"("draftFingerprint":")" + digest('d') +
        R"(","planningEvidence":{"basis":"snapshot","world":{"repositoryWorldModelId":"wm_1"}},"planningEvidenceFingerprint":")" +
        digest('e') + "\"}";
    // The quote in the path is plain here and escaped only when the request is written. With no
    // world root set, that member is left out altogether, not written as null.
    auto request = providers::accepted_plan_host_request("zorva-local-system-map-host.v1", "/home/me/wid\"get",
                                                         identity(), evidence);
    EXPECT_EQ(providers::write_accepted_plan_host_request(request).value(),
              R"({"contractVersion":"zorva-local-system-map-host.v1","requestId":")" + id +
                  R"(","repositoryPath":"/home/me/wid\"get",)" + tail);
    evidence.worldStorageRoot = "/state/host-local-control/planning-world/ab";
    request = providers::accepted_plan_host_request("zorva-local-system-map-host.v1", "/home/me/wid\"get", identity(),
                                                    evidence);
    EXPECT_EQ(providers::write_accepted_plan_host_request(request).value(),
              R"({"contractVersion":"zorva-local-system-map-host.v1","requestId":")" + id +
                  R"(","repositoryPath":"/home/me/wid\"get","worldStorageRoot":"/state/host-local-control/planning-world/ab",)" +
                  tail);
    // A path that is not UTF-8 reaches the host as text.
    request = providers::accepted_plan_host_request("c", fs::path(std::string("/home/\xff")), identity(), evidence);
    // The lone byte 0xFF can't occur in UTF-8 and becomes U+FFFD, whose three bytes are EF BF BD.
    // JSON text could not carry the raw byte.
    EXPECT_EQ(request.repositoryPath, "/home/\xEF\xBF\xBD");

    // The id: the four framed texts, acceptedAt left out.
    std::string framed;
    // Rebuilds the hashed bytes independently of the code under test. Each part is preceded by its
    // length as eight big-endian bytes: "acct-1" gives seven zero bytes, then 6, then the text.
    // The four parts make 4 × 8 + 22 = 54 bytes.
    for (std::string_view part : {"acct-1", "repo_1", "pws_1", "rev_1"}) {
        for (int shift = 56; shift >= 0; shift -= 8) framed.push_back(static_cast<char>((part.size() >> shift) & 0xff));
        framed.append(part);
    }
    // Only the first 32 of the 64 hex digits are kept, that is 16 bytes of the hash, which makes
    // an id of 42 characters with its prefix.
    EXPECT_EQ(id, "local-map-" + base::digest_hex(base::sha256(framed)).substr(0, 32));
    AcceptedPlanIdentity later = identity();
    later.acceptedAt = "2027-05-05T00:00:00.000Z";
    EXPECT_EQ(providers::system_map_digest(later), id);
    // Walks the four fields by member pointer and changes one at a time, so a field dropped from
    // the hash would be caught by its own turn.
    for (auto change : {&AcceptedPlanIdentity::accountId, &AcceptedPlanIdentity::repositoryHandleId,
                        &AcceptedPlanIdentity::planWorkspaceId, &AcceptedPlanIdentity::acceptedRevisionId}) {
        AcceptedPlanIdentity other = identity();
        other.*change += "x";
        EXPECT_NE(providers::system_map_digest(other), id);
    }
    // Framing keeps the parts apart: moving a byte from one to the next changes the id.
    AcceptedPlanIdentity shifted = identity();
    // Joined without lengths, both pairs read "acct-1repo_1". The framing tells them apart, as the
    // lengths change from 6 and 6 to 5 and 7.
    shifted.accountId = "acct-";
    shifted.repositoryHandleId = "1repo_1";
    EXPECT_NE(providers::system_map_digest(shifted), id);
}

// Shows how strict the reader is, and where. Known members must be present, unique and of the
// right type, while unknown ones are tolerated, even when repeated.
TEST(ProjectionEnvelope, Reader) {
    const std::string s = R"("accountId":"a","repositoryId":"r","workspaceBindingId":"w","repositoryWorldModelId":"m")";
    auto read = [](const std::string& text) {
        auto e = providers::read_projection_envelope(text);
        return e ? "ok" : e.error();
    };
    // Repeated keys inside an unknown member and white space after the value both pass.
    EXPECT_EQ(read("{\"selection\":{" + s + "},\"other\":{\"x\":1,\"x\":2}}  \n"), "ok");
    EXPECT_EQ(read("{\"selection\":{" + s + ",\"extra\":[],\"extra\":1,\"companyId\":null,\"execution\":null}}"), "ok");
    // The positional form: the envelope as an array holding the selection as an array of six
    // values, with null in the places of the two optional ones. Further down, the same array with
    // five values is refused.
    EXPECT_EQ(read(R"([["a",null,"r","w",null,"m"]])"), "ok");
    // Unlike unknown members, selection itself and the fields read from it may appear only once.
    EXPECT_NE(read("{\"selection\":{" + s + "},\"selection\":{" + s + "}}"), "ok");
    EXPECT_NE(read("{\"selection\":{" + s + ",\"accountId\":\"a\"}}"), "ok");
    EXPECT_NE(read(R"({"selection":{"accountId":"a","repositoryId":"r","workspaceBindingId":"w"}})"), "ok");
    EXPECT_NE(read("{\"selection\":{" + s + ",\"companyId\":1}}"), "ok");
    // Nothing but white space may follow the envelope, so a second value is refused even though
    // the first is complete.
    EXPECT_NE(read("{\"selection\":{" + s + "}} {}"), "ok");
    EXPECT_NE(read("{\"other\":1}"), "ok");
    EXPECT_NE(read(R"([["a",null,"r","w",null]])"), "ok");
    auto e = providers::read_projection_envelope("{\"selection\":{" + s + ",\"execution\":{}}}").value();
    // An empty object counts as present, while null or a missing member counts as absent. The
    // host's acceptance table depends on this difference when it refuses "execution {}".
    EXPECT_TRUE(e.selection.execution);
    EXPECT_FALSE(e.selection.companyId);
}

// The envelope is read straight from the text, its bulk checked as it is stepped over; the
// forms that reading leaves alone go through the document, with the same verdicts.
TEST(ProjectionEnvelope, SkippedBulkIsCheckedNotKept) {
    using namespace std::string_literals;
    const std::string s = R"("accountId":"a","repositoryId":"r","workspaceBindingId":"w","repositoryWorldModelId":"m")";
    const std::string selection = "\"selection\":{" + s + "}";
    auto read = [](const std::string& text) {
        auto e = providers::read_projection_envelope(text);
        return e ? "ok" : e.error();
    };
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"{\"pad\":\"" + std::string(1 << 20, 'x') + "\"," + selection + "}", true},
        {"{" + selection + ",\"view\":{\"a\":[1,{\"b\":2,\"b\":3}],\"a\":\"caf\xc3\xa9\\n\"}}", true},
        {"{\"\\u0073election\":{" + s + "}}", true},
        {"{\"selection\":{\"\\u0061ccountId\":\"a\",\"repositoryId\":\"r\",\"workspaceBindingId\":\"w\",\"repositoryWorldModelId\":\"m\"}}", true},
        {"{\"selection\":{" + s + ",\"execution\":[1,{\"x\":null}]}}", true},
        {"{" + selection + ",\"\\u0073election\":{" + s + "}}", false},
        {"{" + selection + ",\"pad\":\"\xff\"}", false},
        {"{" + selection + ",\"pad\":\"a\0b\"}"s, false},
        {"{" + selection + "}\0"s, false},
        {"{" + selection + ",\"pad\":1e400}", false},
        {"{" + selection + ",\"pad\":" + std::string(200, '[') + std::string(200, ']') + "}", false},
        {"{" + selection + ",\"pad\":[1,]}", false},
        {"{\"selection\":{" + s + ",\"repositoryId\":\"r\"}}", false},
        {"{\"selection\":{" + s + ",\"execution\":{\"x\":1e400}}}", false},
        {"\xEF\xBB\xBF{" + selection + "}", false},
    };
    // The message is cut to 200 characters because the first text is over 1 MiB long.
    for (const Case& c : cases) EXPECT_EQ(read(c.text) == "ok", c.accepted) << c.text.substr(0, 200);
    auto e = providers::read_projection_envelope("{\"selection\":{" + s + ",\"execution\":[1,{\"x\":null}]}}").value();
    // Execution is kept as a whole value, unlike the bulk outside the selection, so it can be
    // written back.
    EXPECT_EQ(json::write(*e.selection.execution), R"([1,{"x":null}])");
}

// ---- the host run ------------------------------------------------------------------------------

struct HostRig {
    // Comes first because host and repository are initialised from it, and goes last, so the
    // temporary folders outlive both.
    MapRig rig;
    // Resolved once through the state's registry. The lock lasts only as long as the lambda, so it
    // isn't held while a host runs.
    local_execution::SidecarHostProgram host = [&] {
        auto guard = rig.state->lock();
        return local_execution::sidecar_host_program(*(*guard)->executableRegistry).value();
    }();
    fs::path repository = rig.repo;

    // Calls the host step directly with a fixed identity and draft, so no conversation has to be
    // stored with accept() first. Only the evidence and the deadline vary.
    std::string run(const std::string& evidence_text = snapshot_evidence(),
                    std::optional<std::chrono::milliseconds> deadline = {}) {
        AcceptedPlanningEvidence evidence;
        evidence.draftFingerprint = digest('d');
        evidence.planningEvidenceFingerprint = digest('e');
        evidence.draft = json::parse(R"({"b":1,"a":2})").value();
        evidence.planningEvidence = json::parse(evidence_text).value();
        auto ran = providers::run_system_map_host(host, repository, identity(), evidence, deadline);
        return ran ? "ok" : std::string(providers::system_map_error_code(ran.error()));
    }
};

TEST(SystemMapHost, TheAcceptanceTable) {
    HostRig h;
    struct Case {
        const char* name;
        const char* scenario;
        const char* tweaks;
        const char* expected;
    };
    // The tweaks text goes into both the selection and the reason variable, so one column serves
    // both kinds of scenario. A well-formed projection for something else gives the mismatch
    // error; a reply that breaks the protocol gives the protocol error.
    const std::vector<Case> cases = {
        {"a matching selection", "selection", "", "ok"},
        {"companyId empty", "selection", "company-empty", "local_system_map_authority_mismatch"},
        {"execution {}", "selection", "execution-empty", "local_system_map_authority_mismatch"},
        {"the path inside the projection", "selection", "path", "local_system_map_authority_mismatch"},
        {"the path in escaped form", "selection", "path-escaped", "ok"},
        {"another world model", "selection", "other-model", "local_system_map_authority_mismatch"},
        {"ready with a reason", "selection", "reason", "local_system_map_protocol_invalid"},
        {"unavailable with its reason", "unavailable", "local_system_map_unavailable", "local_system_map_unavailable"},
        {"unavailable with another reason", "unavailable", "local_system_map_evidence_invalid",
         "local_system_map_protocol_invalid"},
        {"two replies", "two-objects", "", "local_system_map_protocol_invalid"},
        {"no reply", "empty", "", "local_system_map_protocol_invalid"},
    };
    // All three variables are set again for every row, even to an empty text, because the
    // environment keeps its values between runs.
    for (const Case& c : cases) {
        h.rig.set("FAKE_SIDECAR_HOST_SCENARIO", c.scenario);
        h.rig.set("FAKE_SIDECAR_HOST_SELECTION", c.tweaks);
        h.rig.set("FAKE_SIDECAR_HOST_REASON", c.tweaks);
        EXPECT_EQ(h.run(), c.expected) << c.name;
    }
    h.rig.set("FAKE_SIDECAR_HOST_SCENARIO", "selection");
    h.rig.set("FAKE_SIDECAR_HOST_SELECTION", "");
    // A non-zero exit after a valid reply.
    h.rig.set("FAKE_SIDECAR_HOST_EXIT", "3");
    // The reply decides the outcome, not the exit status, so a valid reply followed by status 3
    // still counts.
    EXPECT_EQ(h.run(), "ok");
    h.rig.set("FAKE_SIDECAR_HOST_EXIT", "0");

    // Evidence without a world model is found out only once the host has answered.
    fs::remove_all(h.rig.markers);
    // Starts the folder empty, so that the count below covers just the next three runs.
    fs::create_directory(h.rig.markers);
    // The id is a number here, then missing, then its whole world is missing. Each gives the same
    // error.
    EXPECT_EQ(h.run(R"({"world":{"repositoryWorldModelId":7}})"), "local_system_map_evidence_invalid");
    EXPECT_EQ(h.run(R"({"world":{}})"), "local_system_map_evidence_invalid");
    EXPECT_EQ(h.run(R"({"basis":"snapshot"})"), "local_system_map_evidence_invalid");
    // Three recorded requests show that a host was started each time, so the check of the world
    // model comes after the launch.
    EXPECT_EQ(h.rig.requests().size(), 3u);

    // The request over its limit never starts a host.
    fs::remove_all(h.rig.markers);
    fs::create_directory(h.rig.markers);
    // The padding alone is 524,288 bytes, or 512 KiB, and the other members of the request come on
    // top of it.
    EXPECT_EQ(h.run(R"({"pad":")" + std::string(524'288, 'x') + "\"}"), "local_system_map_protocol_invalid");
    EXPECT_TRUE(h.rig.requests().empty());
    // A projection just within the output cap passes; past it, the run is refused.
    h.rig.set("FAKE_SIDECAR_HOST_PROJECTION_PAD", "2000000");
    // 2,000,000 bytes of padding still fit. In the next run the padding alone is 2,097,152 bytes,
    // or 2 MiB, and the rest of the reply is added to that.
    EXPECT_EQ(h.run(), "ok");
    h.rig.set("FAKE_SIDECAR_HOST_PROJECTION_PAD", "2097152");
    EXPECT_EQ(h.run(), "local_system_map_protocol_invalid");
}

// A host that hangs is reported as unavailable, not as a protocol error, and the processes it
// logged must be gone afterwards.
TEST(SystemMapHost, AfterTheDeadlineNoChildIsLeft) {
    HostRig h;
    h.rig.set("FAKE_SIDECAR_HOST_SCENARIO", "hang");
    EXPECT_EQ(h.run(snapshot_evidence(), std::chrono::milliseconds(1500)), "local_system_map_host_unavailable");
    // Read after run() has returned, so the log names the processes that the expired run left to
    // be ended.
    std::ifstream in(h.rig.log);
    // Counts the processes checked. With an empty log the loop would check nothing, and the test
    // would pass without proving anything.
    int pids = 0;
    for (std::string line; std::getline(in, line);) {
        auto parsed = json::parse(line).value();
        // A log line may carry either key or both, so a missing one is skipped rather than treated
        // as a failure.
        for (const char* key : {"pid", "child"})
            if (const json::Value* v = parsed.find(key)) {
                ++pids;
                EXPECT_TRUE(support::process_gone_soon(static_cast<int>(*v->as_i64())));
            }
    }
    EXPECT_GE(pids, 1);  // the host, and the child it left when it got that far
}

}  // namespace
