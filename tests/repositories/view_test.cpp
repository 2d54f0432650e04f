// The repository view against the fake sidecar host: real child processes, a real store
// and a real checkout.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "repositories/repository_fixture.hpp"
#include "support/live_processes.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/repositories/repository_view.hpp"

namespace repositories_test {
namespace {

using repositories::LocalRepositoryViewLoadRequest;
using repositories::LocalRepositoryViewOperation;
using repositories::ViewOperationKind;

// The path is fixed at build time by a macro. Tests that need to change, move or delete the host
// program work on a copy, because every other test runs this same file.
const fs::path kFakeHost = ZORVA_FAKE_SIDECAR_HOST;

// Sets variables for the fake host (children inherit them) and removes them again.
class HostEnv {
public:
    // Variables are removed, not put back to an earlier value, so a value set outside the test
    // under the same name is gone afterwards. A name listed twice does no harm, since unsetting a
    // missing variable succeeds.
    ~HostEnv() {
        for (const std::string& name : names_) ::unsetenv(name.c_str());
    }
    // The last argument makes setenv overwrite, which the table tests need: they set the same
    // variable again for each row. The environment belongs to the whole process, so set it before
    // starting a thread that launches a host.
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }

private:
    std::vector<std::string> names_;
};

// A base class is built before the members, so dir already exists when log is initialised from it.
// On the way out env is destroyed before the base, so the variables pointing into dir are removed
// first.
struct ViewFixture : RepoFixture {
    HostEnv env;
    fs::path log = dir.path() / "host.log";
    fs::path repo;
    std::string handle;

    ViewFixture() {
        registry->register_sidecar(kFakeHost);
        // This has to be set before the first view, because a child gets a copy of the environment
        // when it starts. Without it the log would stay empty and every count of runs would be
        // zero.
        env.set("FAKE_SIDECAR_HOST_LOG", log.native());
        // Resolving symbolic links here matters because the path is later compared as text with
        // the one in the request line sent to the host.
        repo = fs::canonical(checkout("widget"));
        auto picked = repositories::save_repository_mapping(*store, account_a, repo);
        EXPECT_TRUE(picked.has_value());
        handle = picked->repositoryHandleId;
        // The literal "acct-a" in request_id() and in the expected texts relies on this account
        // being bound. A test that binds another account must bind this one again before it
        // expects a view to succeed.
        bind_setup(account_a);
    }

    // Reads the whole log again on each call and keeps only the lines that parse and have a
    // "stdin" key, so other entries are not counted as runs. A line caught half written fails to
    // parse and is skipped until a later call, which makes polling possible. A log that does not
    // exist yet gives an empty list.
    std::vector<base::json::Value> runs() const {
        std::vector<base::json::Value> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto parsed = base::json::parse(line);
            if (parsed && parsed->find("stdin")) out.push_back(*parsed);
        }
        return out;
    }
    size_t spawns() const { return runs().size(); }

    LocalRepositoryViewLoadRequest request(LocalRepositoryViewOperation op = {}) const {
        return LocalRepositoryViewLoadRequest{handle, std::nullopt, std::move(op)};
    }
    // The id is derived from the written form of the operation, so it matches a request only when
    // both were given the same operation. The default argument here is the same as in request(),
    // so the two calls without arguments belong together.
    std::string request_id(const LocalRepositoryViewOperation& op = {}) const {
        return repositories::repository_view_request_id("acct-a", handle, repositories::write_view_operation(op));
    }

    // The 30 seconds only keep a stuck host from blocking the suite. Tests about the deadline or
    // about end of output pass their own value.
    base::Result<repositories::ProjectionReply, std::string> view(const LocalRepositoryViewLoadRequest& r,
                                                           std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        return repositories::load_repository_view(*state, r, repositories::ViewHostOptions{deadline});
    }
    // Makes the host print OUTPUT as it is.
    void host_prints(const std::string& output) {
        // The output goes through a file because some tests print several megabytes, far too much
        // for an environment variable. The temporary stream is closed at the end of the statement,
        // so the bytes are on disk before a host reads them, and truncation keeps the tail of a
        // longer earlier output from surviving. The "raw" scenario stays in force until a test
        // sets another.
        fs::path file = dir.path() / "host-output";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << output;
        env.set("FAKE_SIDECAR_HOST_SCENARIO", "raw");
        env.set("FAKE_SIDECAR_HOST_OUTPUT", file.native());
    }
    // The projection goes in as a JSON string, not as a nested object, so its quotes are escaped
    // once more. The contract version here is the host's, which differs from the one in the reply
    // that view() returns.
    std::string ready_reply(const std::string& projection, const std::string& id) const {
        base::json::Writer w;
        w.begin_object()
            .member("contractVersion", "zorva-local-repository-view-host.v1")
            .member("requestId", id)
            .member("status", "ready")
            .member("projectionJson", projection)
            .end_object();
        return std::move(w).take();
    }
    // This is also what the tests expect the fake host to answer when no projection is set, so it
    // serves both as input and as expected result.
    std::string overview_projection() const { return R"({"repositoryHandle":")" + handle + R"("})"; }
};

// Leaving root out and passing an empty string are different cases: the first is written as null
// and accepted, the second is refused as a malformed handle.
LocalRepositoryViewOperation file_tree(uint64_t limit, std::optional<std::string> root = std::nullopt) {
    LocalRepositoryViewOperation op;
    op.kind = ViewOperationKind::FileTree;
    op.limit = limit;
    op.rootHandle = std::move(root);
    return op;
}

// The same helper builds file_content operations through the kind argument, since both kinds carry
// a file handle, a cursor and a limit.
LocalRepositoryViewOperation diff(uint64_t cursor, uint64_t limit, std::string file = "f-1",
                                  ViewOperationKind kind = ViewOperationKind::Diff) {
    LocalRepositoryViewOperation op;
    op.kind = kind;
    op.filePathHandle = std::move(file);
    op.cursor = cursor;
    op.limit = limit;
    return op;
}

// The host and the child it started (both in the fake host's log) are gone.
void expect_host_and_its_child_gone(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::vector<pid_t> pids;
    for (std::string line; std::getline(in, line);) {
        auto parsed = base::json::parse(line);
        // A failed ASSERT leaves only this helper, not the calling test, but the test is still
        // marked as failed.
        ASSERT_TRUE(parsed.has_value());
        for (const char* key : {"pid", "child"})
            if (const auto* v = parsed->find(key)) pids.push_back(static_cast<pid_t>(*v->as_i64()));
    }
    // Exactly two ids must be found, otherwise an empty log would make the loop below pass without
    // checking a process. It also means the helper fits only a fixture that has run the host once.
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) EXPECT_TRUE(support::process_gone_soon(pid)) << pid;
}

// ---- reading the request ----------------------------------------------------------------------

TEST(ViewRequest, DecodingTable) {
    // Objects and positional arrays are both accepted. Unknown keys are ignored inside overview
    // and system_map, but refused inside diff and at the top level, and a surplus array element is
    // refused as well. Numbers must be plain unsigned integers: 1e1 is refused although it equals
    // 10, while 18446744073709551615, the largest 64-bit value, passes. A missing rootHandle is
    // the same as null, and keys are written in a fixed order whatever order they came in.
    struct Case {
        const char* json;
        const char* written;  // the operation as sent; null: refused
    } cases[] = {
        {R"({"repositoryHandleId":"h","operation":{"kind":"overview"}})", R"({"kind":"overview"})"},
        {R"({"repositoryHandleId":"h","planId":null,"operation":{"kind":"overview","extra":1}})", R"({"kind":"overview"})"},
        {R"({"repositoryHandleId":"h","operation":{"kind":"system_map","x":[]}})", R"({"kind":"system_map"})"},
        {R"({"repositoryHandleId":"h","operation":{"kind":"file_tree","limit":50}})",
         R"({"kind":"file_tree","rootHandle":null,"limit":50})"},
        {R"({"repositoryHandleId":"h","operation":{"limit":5,"kind":"file_tree","rootHandle":"r"}})",
         R"({"kind":"file_tree","rootHandle":"r","limit":5})"},
        {R"({"repositoryHandleId":"h","operation":{"kind":"diff","filePathHandle":"f","cursor":0,"limit":1}})",
         R"({"kind":"diff","filePathHandle":"f","cursor":0,"limit":1})"},
        {R"({"repositoryHandleId":"h","operation":{"kind":"file_content","filePathHandle":"f","cursor":18446744073709551615,"limit":1}})",
         R"({"kind":"file_content","filePathHandle":"f","cursor":18446744073709551615,"limit":1})"},
        {R"(["h",null,["diff","f",3,4]])", R"({"kind":"diff","filePathHandle":"f","cursor":3,"limit":4})"},
        {R"(["h","p",["overview"]])", R"({"kind":"overview"})"},
        {R"(["h",null,["file_tree",null,7]])", R"({"kind":"file_tree","rootHandle":null,"limit":7})"},
        {R"({"repositoryHandleId":"h","operation":{"kind":"diff","filePathHandle":"f","cursor":0,"limit":1,"extra":1}})", nullptr},
        {R"({"repositoryHandleId":"h","operation":{"kind":"diff","filePathHandle":"f","cursor":-1,"limit":1}})", nullptr},
        {R"({"repositoryHandleId":"h","operation":{"kind":"file_tree","limit":10.5}})", nullptr},
        {R"({"repositoryHandleId":"h","operation":{"kind":"file_tree","limit":1e1}})", nullptr},
        {R"({"repositoryHandleId":"h","operation":{"kind":"file_tree"}})", nullptr},
        {R"({"repositoryHandleId":"h","operation":{"kind":"tree","limit":1}})", nullptr},
        {R"({"repositoryHandleId":"h","operation":{"limit":1}})", nullptr},
        {R"({"repositoryHandleId":"h","operation":{"kind":"overview"},"extra":1})", nullptr},
        {R"({"operation":{"kind":"overview"}})", nullptr},
        {R"(["h",null])", nullptr},
        {R"(["h",null,["overview","x"]])", nullptr},
    };
    // Only decoding is tested here, not the limits on values. The row with the largest cursor
    // decodes, although a view with any cursor above 10,000,000 is refused later.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = base::json::parse(c.json);
        ASSERT_TRUE(parsed.has_value());
        auto request = base::json::decode<LocalRepositoryViewLoadRequest>(*parsed);
        if (!c.written) {
            EXPECT_FALSE(request.has_value());
            continue;
        }
        ASSERT_TRUE(request.has_value()) << request.error();
        EXPECT_EQ(repositories::write_view_operation(request->operation), c.written);
    }
}

TEST(ViewRequest, RequestIdFramesAccountAndHandle) {
    std::string op = R"({"kind":"overview"})";
    // Each of the two fields is preceded by its length as eight bytes, high byte first: 6 for
    // "acct-a", 1 for "h". The operation comes last and needs no length. The explicit count of 8
    // is required because the literals start with zero bytes and would otherwise give empty
    // strings. The text is kept in a separate literal because "\x06" directly followed by "a"
    // would be read as a longer hex escape.
    std::string input = std::string("\0\0\0\0\0\0\0\x06", 8) + "acct-a" + std::string("\0\0\0\0\0\0\0\x01", 8) + "h" + op;
    // Only the first 32 hex digits are kept, which is 16 of the 32 bytes of the digest.
    EXPECT_EQ(repositories::repository_view_request_id("acct-a", "h", op),
              "repository-view-" + base::digest_hex(base::sha256(input)).substr(0, 32));
    // The framing keeps ("ab","c") apart from ("a","bc").
    EXPECT_NE(repositories::repository_view_request_id("ab", "c", op), repositories::repository_view_request_id("a", "bc", op));
}

// ---- form limits --------------------------------------------------------------------------------

TEST(ViewLimits, RefusedBeforeAnyChildStarts) {
    ViewFixture f;
    const std::string too_long(129, 'a');
    // The values sit just outside the accepted ranges: limits 0 and 101, cursor 10,000,001, and
    // handles that are empty, 129 characters long, or contain a slash or a space. Diff and
    // file_content are both covered, so a check made for one kind only would show up.
    LocalRepositoryViewOperation refused[] = {
        file_tree(0), file_tree(101), file_tree(5, "a/b"), file_tree(5, ""), file_tree(5, too_long),
        diff(0, 0), diff(0, 101), diff(10'000'001, 5), diff(0, 5, ""), diff(0, 5, "f 1"),
        diff(0, 0, "f", ViewOperationKind::FileContent), diff(10'000'001, 1, "f", ViewOperationKind::FileContent),
    };
    for (const auto& op : refused) {
        SCOPED_TRACE(repositories::write_view_operation(op));
        auto reply = f.view(f.request(op));
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "local_repository_view_request_invalid");
    }
    // The error text alone would not show when the request was refused. The empty log shows that
    // no host got as far as recording a request.
    EXPECT_EQ(f.spawns(), 0u);

    // A plan id of the wrong form, straight to the host run.
    auto host = repositories::sidecar_host_program(*f.registry);
    ASSERT_TRUE(host.has_value());
    // Calling the host run directly tests its own check of the plan id. Through view() even a
    // well-formed plan id ends in an error here, because no worktree is bound to it. This level
    // returns an error with a kind, not the text that view() gives.
    LocalRepositoryViewLoadRequest with_plan{f.handle, "plan/1", {}};
    EXPECT_EQ(repositories::run_repository_view_host(*host, f.repo, "acct-a", with_plan).error().kind,
              repositories::ViewErrorKind::RequestInvalid);
    EXPECT_EQ(f.spawns(), 0u);

    // These are the accepted ends of the ranges: limits 1 and 100 and cursor 10,000,000. The root
    // handle holds a hyphen, colon, dot and underscore, all of which are allowed.
    LocalRepositoryViewOperation passing[] = {file_tree(1), file_tree(100, "root-1:a.b_c"), diff(10'000'000, 1),
                                              diff(0, 100, "f", ViewOperationKind::FileContent)};
    for (const auto& op : passing) {
        SCOPED_TRACE(repositories::write_view_operation(op));
        EXPECT_TRUE(f.view(f.request(op)).has_value());
    }
    // Four accepted operations give four runs, so none of the refused ones above added a late
    // entry.
    EXPECT_EQ(f.spawns(), 4u);
}

TEST(ViewLimits, ContextAndHandleComeFirst) {
    ViewFixture f;
    // This request has two faults, a malformed handle and a limit of 0. The answer names the
    // handle, which fixes the order of the checks.
    auto bad_handle = f.view(LocalRepositoryViewLoadRequest{"REPO_x", std::nullopt, file_tree(0)});
    EXPECT_EQ(bad_handle.error(), "repository_handle_invalid");
    // Here the operation and the form of the plan id are both fine, so the refusal comes from the
    // missing worktree binding.
    auto plan = f.view(LocalRepositoryViewLoadRequest{f.handle, "plan-1", file_tree(5)});
    EXPECT_EQ(plan.error(), "plan_worktree_not_bound");
    // An empty plan id counts as malformed, not as absent; absent is std::nullopt.
    auto empty_plan = f.view(LocalRepositoryViewLoadRequest{f.handle, "", file_tree(5)});
    EXPECT_EQ(empty_plan.error(), "local_repository_view_request_invalid");
    {
        // The inner block ends the guard's life before the next view runs on the same state.
        auto guard = f.state->lock();
        (*guard)->repositorySetupContext.reset();
    }
    EXPECT_EQ(f.view(f.request()).error(), "repository_setup_context_unestablished");
    // The mapping was saved for account_a, so with account_b bound the handle is well formed but
    // belongs to another context.
    f.bind_setup(f.account_b);
    EXPECT_EQ(f.view(f.request()).error(), "repository_context_mismatch");
    EXPECT_EQ(f.spawns(), 0u);
}

// ---- the run --------------------------------------------------------------------------------------

TEST(ViewHost, SendsOneRequestLineWithArgumentAndVariable) {
    ViewFixture f;
    auto op = file_tree(50);
    auto reply = f.view(f.request(op));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto runs = f.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(base::json::write(*runs[0].find("args")), R"(["--local-repository-view"])");
    EXPECT_EQ(runs[0].find("repositoryId")->as_string(), f.handle);
    // The line is compared as text, so key order, spacing and the single line feed at the end are
    // all part of the contract. A request without a plan sends no planId key at all, while a
    // missing root is sent as null.
    std::string expected = R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":")" +
                           f.request_id(op) + R"(","repositoryPath":")" + f.repo.native() +
                           R"(","accountId":"acct-a","repositoryHandleId":")" + f.handle +
                           R"(","operation":{"kind":"file_tree","rootHandle":null,"limit":50}})" + "\n";
    EXPECT_EQ(runs[0].find("stdin")->as_string(), expected);
    // The version in the reply is not the host's own "-host.v1", so the reply is built anew around
    // the projection and not passed on whole.
    EXPECT_EQ(reply->contractVersion, "zorva-local-repository-view.v1");
    EXPECT_EQ(reply->projectionJson, f.overview_projection());
}

TEST(ViewHost, ProjectionPassesThroughByteForByte) {
    ViewFixture f;
    // The text is built to change if anything parses and rewrites it: uneven spacing, a tab and a
    // line feed, keys out of alphabetical order, and the same letter once as an escape and once as
    // raw UTF-8 bytes.
    std::string projection = "{ \"zeta\" : 1,\n\t\"repositoryHandle\":\"{handle}\" , \"alpha\":[ ] , \"u\":\"\\u00e9\xc3\xa9\" }";
    f.env.set("FAKE_SIDECAR_HOST_PROJECTION", projection);
    auto reply = f.view(f.request());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    std::string expected = projection;
    // The fake host puts the real handle in place of the marker, so the expected text needs the
    // same replacement. The marker is 8 characters long.
    expected.replace(expected.find("{handle}"), 8, f.handle);
    EXPECT_EQ(reply->projectionJson, expected);
    base::json::Writer w;
    // Two routes to the JSON text, write_json() and serialize_projection_reply(), must give the
    // same bytes. Parsing the result back then shows that escaping the projection loses nothing.
    write_json(w, *reply);
    EXPECT_EQ(w.text(), repositories::serialize_projection_reply("zorva-local-repository-view.v1", expected));
    auto back = base::json::parse(w.text());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->find("projectionJson")->as_string(), expected);
    EXPECT_TRUE(w.text().starts_with(R"({"contractVersion":"zorva-local-repository-view.v1","projectionJson":")"));
}

TEST(ViewHost, OutputSizeLimit) {
    ViewFixture f;
    std::string reply = f.ready_reply(f.overview_projection(), f.request_id());
    // Spaces after a reply are allowed, so padding changes the size and nothing else. A reply of
    // 200 bytes, for example, would get 4,194,104 spaces to reach 4,194,304.
    std::string exact = reply + std::string(repositories::kViewOutputLimit - reply.size(), ' ');
    ASSERT_EQ(exact.size(), 4'194'304u);
    f.host_prints(exact);
    auto accepted = f.view(f.request());
    ASSERT_TRUE(accepted.has_value()) << accepted.error();

    // One byte over the limit is refused although the reply itself is valid, so the limit is
    // inclusive and covers the padding too.
    f.host_prints(exact + " ");
    EXPECT_EQ(f.view(f.request()).error(), "local_repository_view_protocol_invalid");

    // Far more than the limit: the run ends at the limit instead of reading it all.
    f.host_prints(reply + std::string(16u << 20, ' '));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(f.view(f.request()).error(), "local_repository_view_protocol_invalid");
    // The bound lies below the 30 seconds that view() allows by default, so a run that only ended
    // at its deadline would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(ViewHost, ReplyShapes) {
    ViewFixture f;
    const std::string id = f.request_id();
    const std::string p = f.overview_projection();
    // Turns a text into a quoted and escaped JSON string, which the rows need because they put
    // their replies together by hand.
    auto q = [](const std::string& s) {
        std::string out;
        base::json::write_string(out, s);
        return out;
    };
    // The object is left open on purpose: each row adds a comma, its own keys and the closing
    // brace.
    const std::string head = R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":")" + id + "\"";
    // A ready reply needs a projection and no reason, where a null reason counts as none; an
    // unavailable one needs a reason and no projection. Just a few reasons are handed on to the
    // caller, and others become a protocol error, even when they are identifiers that view()
    // itself uses. The row with another request id swaps the last digit for "1" if it is "0" and
    // for "0" otherwise, so the id is sure to differ.
    struct Case {
        const char* name;
        std::string output;
        const char* error;  // null: accepted
    } cases[] = {
        {"line feed after", f.ready_reply(p, id) + "\n", nullptr},
        {"white space after", f.ready_reply(p, id) + " \t\r\n", nullptr},
        {"array of four", R"(["zorva-local-repository-view-host.v1",")" + id + R"(","ready",)" + q(p) + "]", nullptr},
        {"null reason", head + R"(,"status":"ready","projectionJson":)" + q(p) + R"(,"reason":null})", nullptr},
        {"two objects", f.ready_reply(p, id) + f.ready_reply(p, id), "local_repository_view_protocol_invalid"},
        {"empty", "", "local_repository_view_protocol_invalid"},
        {"text after", f.ready_reply(p, id) + "x", "local_repository_view_protocol_invalid"},
        {"sixth key", head + R"(,"status":"ready","projectionJson":)" + q(p) + R"(,"extra":1})",
         "local_repository_view_protocol_invalid"},
        {"repeated key", head + R"(,"status":"ready","status":"ready","projectionJson":)" + q(p) + "}",
         "local_repository_view_protocol_invalid"},
        {"array of two", R"(["zorva-local-repository-view-host.v1",")" + id + R"("])", "local_repository_view_protocol_invalid"},
        {"other request id", f.ready_reply(p, id.substr(0, id.size() - 1) + (id.back() == '0' ? "1" : "0")),
         "local_repository_view_protocol_invalid"},
        {"reply contract", R"({"contractVersion":"zorva-local-repository-view.v1","requestId":")" + id +
                               R"(","status":"ready","projectionJson":)" + q(p) + "}",
         "local_repository_view_protocol_invalid"},
        {"ready with reason", head + R"(,"status":"ready","projectionJson":)" + q(p) +
                                  R"(,"reason":"local_repository_view_capture_failed"})",
         "local_repository_view_protocol_invalid"},
        {"ready without projection", head + R"(,"status":"ready"})", "local_repository_view_protocol_invalid"},
        {"unavailable with projection", head + R"(,"status":"unavailable","projectionJson":)" + q(p) +
                                            R"(,"reason":"local_repository_view_capture_failed"})",
         "local_repository_view_protocol_invalid"},
        {"unavailable without reason", head + R"(,"status":"unavailable"})", "local_repository_view_protocol_invalid"},
        {"other status", head + R"(,"status":"done","projectionJson":)" + q(p) + "}", "local_repository_view_protocol_invalid"},
        {"status not text", head + R"(,"status":1})", "local_repository_view_protocol_invalid"},
        {"projection not JSON", f.ready_reply("{", id), "local_repository_view_protocol_invalid"},
        {"unsafe path reason", head + R"(,"status":"unavailable","reason":"local_repository_view_capture_unsafe_path"})",
         "local_repository_view_capture_unsafe_path"},
        {"unavailable reason", head + R"(,"status":"unavailable","reason":"local_repository_view_unavailable"})",
         "local_repository_view_unavailable"},
        {"projection-unavailable reason",
         head + R"(,"status":"unavailable","reason":"local_repository_view_task_projection_unavailable"})",
         "local_repository_view_task_projection_unavailable"},
        {"own identifier as reason", head + R"(,"status":"unavailable","reason":"local_repository_view_protocol_invalid"})",
         "local_repository_view_protocol_invalid"},
        {"request invalid as reason", head + R"(,"status":"unavailable","reason":"local_repository_view_request_invalid"})",
         "local_repository_view_protocol_invalid"},
        {"unknown reason", head + R"(,"status":"unavailable","reason":"repository_custody_unavailable"})",
         "local_repository_view_protocol_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts a new host but expects the same id, because the id depends only on
        // account, handle and operation.
        f.host_prints(c.output);
        auto reply = f.view(f.request());
        if (c.error) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), c.error);
        } else {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(reply->projectionJson, p);
        }
    }
    // This replaces the "raw" scenario that host_prints() left in force.
    f.env.set("FAKE_SIDECAR_HOST_SCENARIO", "two-objects");
    EXPECT_EQ(f.view(f.request()).error(), "local_repository_view_protocol_invalid");
    f.env.set("FAKE_SIDECAR_HOST_SCENARIO", "empty");
    EXPECT_EQ(f.view(f.request()).error(), "local_repository_view_protocol_invalid");
}

TEST(ViewHost, ProjectionAuthority) {
    ViewFixture f;
    const std::string live_selection =
        R"({"selection":{"accountId":"acct-a","companyId":null,"repositoryId":"{handle}","workspaceBindingId":"{handle}","execution":null,"view":"live"}})";
    // A system map names its repository in a selection object, while the default operation is
    // checked by a top-level repositoryHandle. The map flag in each row chooses between the two.
    LocalRepositoryViewOperation system_map;
    system_map.kind = ViewOperationKind::SystemMap;
    // The repository path is looked for in the raw text before parsing: the row that is not JSON
    // but holds the path gives an authority error, whereas broken JSON without it is a protocol
    // error. A handle counts only at the top level of an object. For a map, a missing or
    // non-object selection is a protocol error, and wrong values in it are an authority error. A
    // missing companyId is not the same as null.
    struct Case {
        const char* name;
        std::string projection;
        bool map;
        const char* error;
    } cases[] = {
        {"overview", R"({"repositoryHandle":"{handle}","files":3})", false, nullptr},
        {"holds the path", R"({"repositoryHandle":"{handle}","root":"{path}"})", false,
         "local_repository_view_authority_mismatch"},
        {"holds a longer path", R"({"repositoryHandle":"{handle}","root":"{path}/src/main.rs"})", false,
         "local_repository_view_authority_mismatch"},
        {"path before parse", R"({not json {path})", false, "local_repository_view_authority_mismatch"},
        {"no handle", R"({"files":3})", false, "local_repository_view_authority_mismatch"},
        {"other handle", R"({"repositoryHandle":"repo_00000000000000000000000000000000"})", false,
         "local_repository_view_authority_mismatch"},
        {"handle not text", R"({"repositoryHandle":1})", false, "local_repository_view_authority_mismatch"},
        {"nested handle only", R"({"x":{"repositoryHandle":"{handle}"}})", false, "local_repository_view_authority_mismatch"},
        {"array", R"([{"repositoryHandle":"{handle}"}])", false, "local_repository_view_authority_mismatch"},
        {"live map", live_selection, true, nullptr},
        {"map without companyId",
         R"({"selection":{"accountId":"acct-a","repositoryId":"{handle}","workspaceBindingId":"{handle}","execution":null,"view":"live"}})",
         true, "local_repository_view_authority_mismatch"},
        {"map of another view",
         R"({"selection":{"accountId":"acct-a","companyId":null,"repositoryId":"{handle}","workspaceBindingId":"{handle}","execution":null,"view":"plan"}})",
         true, "local_repository_view_authority_mismatch"},
        {"map of another account",
         R"({"selection":{"accountId":"acct-b","companyId":null,"repositoryId":"{handle}","workspaceBindingId":"{handle}","execution":null,"view":"live"}})",
         true, "local_repository_view_authority_mismatch"},
        {"map with a company",
         R"({"selection":{"accountId":"acct-a","companyId":"c","repositoryId":"{handle}","workspaceBindingId":"{handle}","execution":null,"view":"live"}})",
         true, "local_repository_view_authority_mismatch"},
        {"map without selection", R"({"repositoryHandle":"{handle}"})", true, "local_repository_view_protocol_invalid"},
        {"map selection not object", R"({"selection":[]})", true, "local_repository_view_protocol_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.env.set("FAKE_SIDECAR_HOST_SCENARIO", "ready");
        f.env.set("FAKE_SIDECAR_HOST_PROJECTION", c.projection);
        auto reply = f.view(f.request(c.map ? system_map : LocalRepositoryViewOperation{}));
        if (c.error) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), c.error);
        } else {
            EXPECT_TRUE(reply.has_value()) << reply.error();
        }
    }
}

TEST(ViewHost, HungHostIsAnsweredAfterTheDeadlineWithNothingLeftBehind) {
    ViewFixture f;
    f.env.set("FAKE_SIDECAR_HOST_SCENARIO", "hang");
    auto started = std::chrono::steady_clock::now();
    auto reply = f.view(f.request(), std::chrono::milliseconds(2000));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "local_repository_view_host_unavailable");
    // The lower bound shows that the deadline ended the run and not an early failure. The upper
    // bound shows that clearing up does not wait for the hung host.
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_LT(took, std::chrono::seconds(10));
    // Ending the host alone would not be enough, because the child it started has to be gone as
    // well.
    expect_host_and_its_child_gone(f.log);
    // The broker lock was not held meanwhile, and is free now.
    EXPECT_TRUE(broker::lock_broker_state(*f.state).has_value());
    // The views in these tests pass a deadline of their own, so no other check here would notice a
    // change to this constant.
    EXPECT_EQ(repositories::kViewHostDeadline, std::chrono::seconds(120));
}

TEST(ViewHost, ReplyIsTakenAtEndOfOutputWhileTheHostLingers) {
    // The host answers, closes its standard output and sleeps on, a child of its own still
    // holding standard error: the reply is whole, so it is accepted then, long before the
    // deadline, and nothing of the host is left.
    ViewFixture f;
    f.env.set("FAKE_SIDECAR_HOST_SCENARIO", "linger");
    auto reply = f.view(f.request(), std::chrono::seconds(20));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->projectionJson, f.overview_projection());
    expect_host_and_its_child_gone(f.log);
}

TEST(ViewHost, RebindDuringTheRunIsRefused) {
    ViewFixture f;
    fs::path gate = f.dir.path() / "gate";
    f.env.set("FAKE_SIDECAR_HOST_SCENARIO", "gate");
    f.env.set("FAKE_SIDECAR_HOST_GATE", gate.native());
    // Runs a view on a second thread, makes a change while its host waits at the gate, then lets
    // the host finish and returns the reply. The change therefore falls after the checks made
    // before the start and before those made on the result.
    auto run_with = [&](const std::function<void()>& meanwhile) {
        std::optional<base::Result<repositories::ProjectionReply, std::string>> reply;
        // The count has to be taken before the thread starts. Taken later it could already include
        // the new run, and the loop below would wait for ever.
        size_t before = f.spawns();
        std::thread viewer([&] { reply = f.view(f.request()); });
        while (f.spawns() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        meanwhile();  // the broker lock is free while the host works
        // Creating the file opens the gate. It must come after the change, or the host could
        // answer before the change is made.
        std::ofstream(gate) << "go";
        // The thread writes reply through a reference, so the value may be read only after the
        // join.
        viewer.join();
        // A gate left in place would let the next host straight through, and its change could then
        // come too late.
        fs::remove(gate);
        return *reply;
    };
    // The run without a change must succeed, so the refusals below can be put down to the change
    // and not to the gate.
    EXPECT_TRUE(run_with([] {}).has_value());
    EXPECT_EQ(run_with([&] { f.bind_setup(f.account_b); }).error(), "local_repository_view_authority_mismatch");
    // Each refused case leaves the context changed, so it is bound again to give the next one a
    // valid start.
    f.bind_setup(f.account_a);
    // The account id stays the same and only the second value differs, so comparing account ids
    // alone would miss this.
    EXPECT_EQ(run_with([&] { f.bind_setup(broker::RepositorySetupContext{"acct-a", "dev-2"}); }).error(),
              "local_repository_view_authority_mismatch");
    f.bind_setup(f.account_a);
    EXPECT_EQ(run_with([&] {
                  // The guard ends with the lambda, before the gate opens, so the view does not
                  // find the lock still held when its host answers.
                  auto guard = f.state->lock();
                  (*guard)->repositorySetupContext.reset();
              }).error(),
              "local_repository_view_authority_mismatch");
    f.bind_setup(f.account_a);
    // Another registered host program (same bytes, another path).
    fs::path copy = f.dir.path() / "host-copy";
    fs::copy_file(kFakeHost, copy);
    fs::permissions(copy, fs::perms::owner_all);
    // The bytes are equal, so a comparison of hashes would see no difference. The refusal shows
    // that a change of the registered program itself is noticed.
    EXPECT_EQ(run_with([&] { f.registry->register_sidecar(copy); }).error(), "local_repository_view_authority_mismatch");
    f.registry->register_sidecar(kFakeHost);
    // The host file replaced on disk while it runs: its pin no longer holds afterwards.
    f.registry->register_sidecar(copy);
    EXPECT_EQ(run_with([&] {
                  // The new file is prepared aside and renamed over the old one, because Linux
                  // refuses to open a running program for writing. The registration is untouched
                  // this time and only the bytes differ, hence the pin error and not an authority
                  // error.
                  fs::path replacement = f.dir.path() / "replacement";
                  fs::copy_file(kFakeHost, replacement);
                  std::ofstream(replacement, std::ios::app) << "tampered";
                  fs::rename(replacement, copy);
              }).error(),
              "registry_hash_pin_mismatch");
}

TEST(ViewHost, HostProgramFailures) {
    ViewFixture f;
    fs::path copy = f.dir.path() / "host-copy";
    fs::copy_file(kFakeHost, copy);
    fs::permissions(copy, fs::perms::owner_all);
    f.registry->register_sidecar(copy);
    // This run shows that the copy works before it is damaged, and it is the single run counted
    // further down.
    ASSERT_TRUE(f.view(f.request()).has_value());

    // The appended text changes the hash while the registration keeps the old one. The three
    // failures that follow have separate codes: changed, missing and not registered.
    std::ofstream(copy, std::ios::app) << "changed";
    EXPECT_EQ(f.view(f.request()).error(), "registry_hash_pin_mismatch");
    fs::remove(copy);
    EXPECT_EQ(f.view(f.request()).error(), "registry_entry_unreadable");
    f.registry->sidecar.reset();
    EXPECT_EQ(f.view(f.request()).error(), "registry_entry_not_registered");
    EXPECT_EQ(f.spawns(), 1u);

    // A file that can be hashed but not run.
    fs::path text = f.dir.path() / "not-a-program";
    std::ofstream(text) << "just text\n";
    // The file stays readable, so it can be hashed and passes the pin check, but it has no execute
    // permission. The failure thus comes from starting it and is reported as an unavailable host,
    // not as a registry error.
    fs::permissions(text, fs::perms::owner_read | fs::perms::owner_write);
    f.registry->register_sidecar(text);
    EXPECT_EQ(f.view(f.request()).error(), "local_repository_view_host_unavailable");
}

TEST(ViewHost, RunsTheDescriptorThatWasHashed) {
    ViewFixture f;
    fs::path copy = f.dir.path() / "host-copy";
    fs::copy_file(kFakeHost, copy);
    fs::permissions(copy, fs::perms::owner_all);
    f.registry->register_sidecar(copy);
    // The program has to be looked up before the swap, since this is the step that ties the result
    // to the file's present content.
    auto host = repositories::sidecar_host_program(*f.registry);
    ASSERT_TRUE(host.has_value());
    // The path now names something else; the hashed file still runs.
    fs::rename(copy, f.dir.path() / "host-moved");
    std::ofstream(copy) << "#!/bin/sh\necho swapped\n";
    fs::permissions(copy, fs::perms::owner_all);
    // The host run is called directly with the program already looked up. Going through view()
    // would check the registry again and stop at the changed file.
    auto projection = repositories::run_repository_view_host(*host, f.repo, "acct-a", f.request());
    ASSERT_TRUE(projection.has_value()) << repositories::repository_view_error_code(projection.error());
    // The swapped script would print a plain word, which is not a valid reply, so only the
    // original program can give this projection.
    EXPECT_EQ(*projection, f.overview_projection());
}

}  // namespace
}  // namespace repositories_test
