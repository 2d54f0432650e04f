// The five conversation commands through the real binary's headless shell: the order of the
// context checks, a whole flow from persist to bind with a real grant revoked and the
// plan worktrees' classification reading the bindings, and what the store holds afterwards.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "conversation_fixture.hpp"
#include "support/git_sandbox.hpp"
#include "support/headless_app.hpp"
#include "zorva/app/local_state.hpp"
#include "zorva/app_context/config.hpp"

namespace {

using namespace conversations_test;
namespace fs = std::filesystem;

// Puts the JSON in as it is, without quotes: key request with {"a":1} gives {"request":{"a":1}}.
// The doubled braces are the format string's way of writing single ones.
std::string args_of(std::string_view key, const std::string& json) { return fmt::format(R"({{"{}":{}}})", key, json); }

// Drives the program as a child process over its input and output, then opens the same data folder
// from the test process to see what was stored. The two must take turns: a test looks into the
// store after the program has ended.
class ConversationsHeadless : public ::testing::Test {
protected:
    support::GitSandbox git;
    support::TempDir home{"zorva-conversations-app"};
    // Shared by call and pick, so no two requests sent through them in one test carry the same id
    // and a reply can be matched to its request.
    int next_id = 1;

    // Secrets go to a file under the data folder, which lets the test process open the same store
    // later. Every start gets the same home, so a later start finds what an earlier one wrote.
    support::AppOptions options() { return {.env = {{"VORLAN_ZORVA_SECRET_STORE", "file"}}, .home = home.path()}; }
    fs::path data_dir() const { return home.path() / "data" / std::string(app_context::kIdentifier); }

    // The reply's value, {"reason":...} of a rejection, or the shell's error text.
    std::string call(support::HeadlessApp& app, std::string_view cmd, std::string_view args = "{}",
                     std::string_view window = "main") {
        int id = next_id++;
        auto line = app.call(id, cmd, args, window);
        if (!line) return "<no reply>";
        // A missing reply was answered above with a text that is no JSON, so it cannot equal an
        // expected value or rejection.
        const base::json::Value* value = line->find(line->find("ok")->as_bool() ? "value" : "error");
        return base::json::write(*value);
    }
    // Answers the file dialog on the user's behalf. The request is sent without waiting for its
    // reply, because that comes only after the dialog has been given a path; waiting first would
    // block both sides. An empty string means that some step failed.
    std::string pick(support::HeadlessApp& app, const fs::path& folder) {
        int id = next_id++;
        app.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_pick","window":"main","args":{{}}}})", id));
        auto dialog = app.event("headless-file-dialog");
        if (!dialog) return {};
        // The path is written as a JSON string with its quotes and escapes, which is why the
        // format below puts no quotes around it.
        std::string path;
        base::json::write_string(path, folder.native());
        // The number comes from the dialog event and ties this answer to the dialog that was
        // opened, apart from the request's own id.
        app.send(fmt::format(R"({{"fileDialog":{},"path":{}}})", *dialog->find("payload")->find("dialog")->as_u64(),
                             path));
        auto picked = app.reply(id);
        if (!picked || !picked->find("value")) return {};
        return picked->find("value")->find("repositoryHandleId")->as_string();
    }
    // Opens the store as the program does: secret backend, then installation identity, then a
    // store named by that identity. The variable is set here as well because options() sets it for
    // the child process alone. A store that cannot be opened gives an empty list, so the searches
    // for keys fail.
    std::vector<std::string> stored_keys(std::string_view ns = "account") {
        ::setenv("VORLAN_ZORVA_SECRET_STORE", "file", 1);
        auto secrets = app::choose_root_secret_backend(std::string(app_context::kIdentifier), data_dir());
        auto installation = app::open_installation_identity(data_dir() / "state", secrets);
        if (!installation) return {};
        auto store = storage::new_local_store(installation->installation_id, data_dir() / "state", secrets);
        auto keys = storage::local_store_list_keys(*store, ns, 1024);
        return keys ? keys->keys : std::vector<std::string>{};
    }
};

TEST_F(ConversationsHeadless, ContextChecksThenAFlowFromPersistToBind) {
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "README.md", "hello\n");
    support::StateDocBuilder doc;
    doc.drafts.push_back({});
    // The handle repo_1 is not mapped. The first calls are still answered about the context, which
    // is therefore checked before the repository.
    const std::string catalog = R"({"request":{"planWorkspaceRef":"pws_2","repositoryHandleId":"repo_1"}})";
    std::string handle;
    {
        // The block ends the program before the keys are read below.
        support::HeadlessApp app(options());
        // Without any context: the broker context is asked for first by the catalogs.
        EXPECT_EQ(call(app, "zorva_product_conversation_catalog_load", catalog),
                  R"({"reason":"broker_context_unestablished"})");
        EXPECT_EQ(call(app, "zorva_product_conversation_catalog_create", catalog),
                  R"({"reason":"broker_context_unestablished"})");
        EXPECT_EQ(call(app, "zorva_product_conversation_load", R"({"conversation_ref":"plan-chat-1"})"),
                  R"({"reason":"repository_setup_context_unestablished"})");
        // Argument errors are the shell's own, before anything else.
        EXPECT_NE(call(app, "zorva_product_conversation_persist", R"({"request":{"note":1}})").find("request"),
                  std::string::npos);
        EXPECT_NE(call(app, "zorva_product_conversation_load").find("conversation_ref"), std::string::npos);

        ASSERT_EQ(call(app, "zorva_local_repository_setup_bind",
                       R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
                  R"({"status":"bound"})");
        // The setup context is established now and the broker context is not, so the catalogs
        // still refuse. Only the shell session bind further down gives them the second one.
        EXPECT_EQ(call(app, "zorva_product_conversation_catalog_load", catalog),
                  R"({"reason":"broker_context_unestablished"})");
        // Persist needs a mapped repository, so the folder is picked first and its handle goes
        // into the document before the record is built from it.
        handle = pick(app, repo);
        ASSERT_FALSE(handle.empty());
        doc.repositoryHandleId = handle;
        ConversationRecord record = record_of(doc);
        // No window check: another window's call is served the same.
        EXPECT_EQ(call(app, "zorva_product_conversation_persist", args_of("request", serialize_conversation_record(record)),
                       "other"),
                  "null");
        EXPECT_EQ(call(app, "zorva_product_conversation_load", R"({"conversation_ref":")" + record.conversationRef + "\"}"),
                  serialize_conversation_record(record));
        // Same revision 1 with another update time: different content under a revision already
        // stored is refused rather than written over.
        ConversationRecord stale = record;
        stale.updatedAt = "2026-01-01T00:00:09.000Z";
        EXPECT_EQ(call(app, "zorva_product_conversation_persist", args_of("request", serialize_conversation_record(stale))),
                  R"({"reason":"product_conversation_changed"})");

        // A shell session with a live grant, then the bind.
        ASSERT_EQ(call(app, "zorva_local_shell_session_bind",
                       R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"pws_1"}})")
                      .find("reason"),
                  std::string::npos);
        // The expiry lies far ahead, so the grant cannot run out during the test and only the bind
        // can account for its end.
        auto grant = base::json::parse(call(
            app, "zorva_local_broker_issue_grant",
            R"({"input":{"action":"repository_read","resourceScope":{"kind":"repository","value":"repo-1"},)"
            R"("persistence":"session","issuedAt":"2025-01-01T00:00:00.000Z","expiresAt":"2999-01-01T00:00:00.000Z"}})"));
        ASSERT_TRUE(grant && grant->find("grantId"));

        // The request names pws_2 while the session was bound to pws_1, so the change of the
        // established workspace can be seen afterwards.
        BindRequest request = bind_request_for(record, "rev_1", "pws_2");
        request.placement = local_placement("dev-2", handle);
        const std::string other_device = args_of("request", base::json::to_json(request));
        // Refused for the device alone: the request that succeeds below differs from this one only
        // in naming dev-1.
        EXPECT_EQ(call(app, "zorva_product_conversation_bind_acceptance", other_device),
                  R"({"reason":"product_conversation_device_changed"})");
        request.placement = local_placement("dev-1", handle);
        const std::string bind_args = args_of("request", base::json::to_json(request));
        EXPECT_EQ(call(app, "zorva_product_conversation_bind_acceptance", bind_args),
                  serialize_acceptance_binding(request.binding()));
        // The grant went with the bind: revoking everything now finds nothing live.
        EXPECT_EQ(call(app, "zorva_local_broker_revoke_all", R"({"reason":"user"})"), "0");
        // The same request again is answered with the same binding, so a caller that lost the
        // first reply can repeat it.
        EXPECT_EQ(call(app, "zorva_product_conversation_bind_acceptance", bind_args),
                  serialize_acceptance_binding(request.binding()));

        // The bound plan workspace is now the established one.
        EXPECT_EQ(call(app, "zorva_product_conversation_catalog_load",
                       R"({"request":{"planWorkspaceRef":"pws_1","repositoryHandleId":")" + handle + "\"}}"),
                  R"({"reason":"product_conversation_catalog_authority_mismatch"})");
        // The workspace that came with the bind is accepted without another shell session bind,
        // which shows that the bind itself set the context.
        const std::string own = R"({"request":{"planWorkspaceRef":"pws_2","repositoryHandleId":")" + handle + "\"}}";
        auto created = base::json::parse(call(app, "zorva_product_conversation_catalog_create", own));
        ASSERT_TRUE(created && created->find("conversations"));
        EXPECT_EQ(created->find("conversations")->as_array().at(0).find("title")->as_string(), "Chat 2");
        // An absent catalog counts as revision 0, so the first conversation created brings it to
        // 1.
        EXPECT_EQ(created->find("revision")->as_u64(), 1u);
    }
    // The archive, the current binding, the record and the catalog, and the classification's
    // marker beside them in its own namespace.
    std::vector<std::string> keys = stored_keys();
    // The archive key carries the accepted revision rev_1 and the current binding's key does not,
    // so one conversation can have an archive entry for each revision beside one current binding.
    for (const std::string& key :
         {conversation_record_key("acct-1", "dev-1", kConversation), binding_key("acct-1", "dev-1", kConversation),
          binding_archive_key("acct-1", "dev-1", kConversation, "rev_1"),
          catalog_key("acct-1", "dev-1", "pws_2", handle)})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    std::vector<std::string> workspace = stored_keys("workspace");
    EXPECT_NE(std::find(workspace.begin(), workspace.end(), zorva::plan_worktrees::legacy_migration_key("acct-1", "dev-1")),
              workspace.end());
}

// Second programs on the same data folder, started from other sessions (another runtime
// folder, or none at all), each with writes of its own on its input: none of them runs
// beside the first, so nothing the first acknowledged is lost and the archived binding,
// written once, stays the first's.
TEST_F(ConversationsHeadless, ASecondStartFromAnotherSessionNeverRunsBesideTheFirst) {
    fs::path repo = git.init_repo("widget");
    git.commit_file(repo, "README.md", "hello\n");
    support::StateDocBuilder doc;
    doc.drafts.push_back({});
    const std::string archive_key = binding_archive_key("acct-1", "dev-1", kConversation, "rev_1");
    // These outlive the block of the first program, as they are compared again after it has ended
    // and another has started.
    std::string first_binding, second_binding, bind_args;
    ConversationRecord record;
    {
        support::HeadlessApp first(options());
        ASSERT_EQ(call(first, "zorva_local_repository_setup_bind",
                       R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
                  R"({"status":"bound"})");
        std::string handle = pick(first, repo);
        ASSERT_FALSE(handle.empty());
        doc.repositoryHandleId = handle;
        record = record_of(doc);
        ASSERT_EQ(call(first, "zorva_product_conversation_persist", args_of("request", serialize_conversation_record(record))),
                  "null");
        ASSERT_EQ(call(first, "zorva_local_shell_session_bind",
                       R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1","planWorkspaceRef":"pws_1"}})")
                      .find("reason"),
                  std::string::npos);
        BindRequest request = bind_request_for(record, "rev_1", "pws_2");
        request.placement = local_placement("dev-1", handle);
        bind_args = args_of("request", base::json::to_json(request));
        first_binding = serialize_acceptance_binding(request.binding());
        ASSERT_EQ(call(first, "zorva_product_conversation_bind_acceptance", bind_args), first_binding);

        // Names the same rev_1 with a later acceptance time. The time is what tells in the archive
        // whose binding was written.
        BindRequest later = request;
        later.acceptedAt = "2026-01-03T00:00:00.000Z";
        second_binding = serialize_acceptance_binding(later.binding());
        // Revision 2 would be a valid step over the stored revision 1. If a second program did run
        // this persist, the record loaded at the end would show it.
        ConversationRecord newer = record;
        newer.revision = 2;
        newer.updatedAt = "2026-01-01T00:00:05.000Z";
        support::TempDir other_runtime("zorva-other-session");
        struct Case {
            const char* what;
            std::vector<std::pair<std::string, std::string>> env;
            std::vector<std::string> unset;
        };
        // The first case points the runtime folder elsewhere and the second takes the variable
        // away. In both the second program cannot find the first through a shared runtime folder,
        // so what they have in common is the data folder.
        const Case cases[] = {
            {"another runtime folder", {{"XDG_RUNTIME_DIR", other_runtime.path().string()}}, {}},
            {"no runtime folder", {}, {"XDG_RUNTIME_DIR"}},
        };
        int id = 100;
        for (const Case& c : cases) {
            // Starts from the same options, so the home and the secret store are the first
            // program's; only the session's environment differs.
            support::AppOptions second_options = options();
            for (const auto& entry : c.env) second_options.env.push_back(entry);
            second_options.unset_env = c.unset;
            support::HeadlessApp second(second_options);
            // The three commands are a whole flow that could succeed on its own: context, record,
            // binding. Their being left unread is then the only thing that keeps the store as it
            // was.
            second.send(fmt::format(R"({{"id":{},"cmd":"zorva_local_repository_setup_bind","args":{{"request":{{"accountRef":"acct-1","deviceRef":"dev-1"}}}}}})", id++));
            second.send(fmt::format(R"({{"id":{},"cmd":"zorva_product_conversation_persist","args":{}}})", id++,
                                    args_of("request", serialize_conversation_record(newer))));
            second.send(fmt::format(R"({{"id":{},"cmd":"zorva_product_conversation_bind_acceptance","args":{}}})", id++,
                                    args_of("request", base::json::to_json(static_cast<const BindRequest&>(later)))));
            // Handing over to the running instance counts as success, so the exit code is 0 and
            // the explanation goes to the error output.
            EXPECT_EQ(second.wait_exit(), 0) << c.what;
            std::string err = second.stderr_until_closed();
            // The pid must be the first program's, so the second start found the very instance
            // that holds the folder and not just any lock.
            EXPECT_NE(err.find(fmt::format("Vorlan Zorva: already running headless on this data folder (pid {}); "
                                           "handed this start's links over to it.\n"
                                           "Vorlan Zorva: this start's input is not read; send its commands to the "
                                           "running instance.\n",
                                           first.pid())),
                      std::string::npos)
                << c.what << "\n" << err;
            EXPECT_TRUE(second.take_all().empty()) << c.what;  // not one of its commands was answered
            // It made nothing of its own either: no instance folder under the data folder.
            EXPECT_FALSE(fs::exists(data_dir() / "instance")) << c.what;
        }
        // The first still serves, and the store it holds is the one on disk.
        EXPECT_EQ(call(first, "zorva_product_conversation_load", R"({"conversation_ref":")" + record.conversationRef + "\"}"),
                  serialize_conversation_record(record));
        EXPECT_EQ(call(first, "zorva_product_conversation_bind_acceptance", bind_args), first_binding);
        // Closing the input ends the program. Its exit is awaited so that it no longer holds the
        // store when the test opens the folder itself.
        first.close_input();
        EXPECT_EQ(first.wait_exit(), 0);
    }
    // Opens the store afresh at each call, so it reads what is on disk at that moment. It is
    // called twice, each time after the program running before has exited. The texts for a failure
    // contain neither acceptance time, so the first check below fails on them.
    auto archived = [&] {
        ::setenv("VORLAN_ZORVA_SECRET_STORE", "file", 1);
        auto secrets = app::choose_root_secret_backend(std::string(app_context::kIdentifier), data_dir());
        auto installation = app::open_installation_identity(data_dir() / "state", secrets);
        if (!installation) return std::string("<no installation>");
        auto store = storage::new_local_store(installation->installation_id, data_dir() / "state", secrets);
        auto read = storage::local_store_read_content(*store, "account", archive_key);
        return read ? std::string(read->content.begin(), read->content.end()) : std::string("<no archive entry>");
    };
    const std::string archive = archived();
    // The archive holds the acceptance time of the first program's request and not the later one
    // the second programs were sent.
    EXPECT_NE(archive.find("2026-01-02T00:00:00.000Z"), std::string::npos) << archive;
    EXPECT_EQ(archive.find("2026-01-03T00:00:00.000Z"), std::string::npos) << archive;
    // After a restart: the first's record and binding, as acknowledged.
    support::HeadlessApp again(options());
    // A new process has no setup context of its own, and the load refuses without one, so it is
    // bound again first.
    ASSERT_EQ(call(again, "zorva_local_repository_setup_bind", R"({"request":{"accountRef":"acct-1","deviceRef":"dev-1"}})"),
              R"({"status":"bound"})");
    EXPECT_EQ(call(again, "zorva_product_conversation_load", R"({"conversation_ref":")" + record.conversationRef + "\"}"),
              serialize_conversation_record(record));
    again.close_input();
    EXPECT_EQ(again.wait_exit(), 0);
    // The restart has left the archive entry as it was, byte for byte.
    EXPECT_EQ(archived(), archive);
}

}  // namespace
