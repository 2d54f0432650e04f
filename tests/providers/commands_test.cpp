// The command bodies on a broker state over a real record store: copy-then-commit (nothing
// changes when the save is refused), the identity rules, and the harness catalog on real
// files, with a probe hook between its phases.
#include <gtest/gtest.h>

#include <future>

#include "providers_fixture.hpp"
#include "zorva/providers/commands.hpp"
#include "zorva/providers/harness_catalog.hpp"

namespace {

using namespace providers_test;
using K = ExternalHarnessKind;

// Folds both outcomes into one string, so a test can compare a refusal or a listing with a single
// EXPECT_EQ. A refusal gives the bare error text and a listing gives a JSON array, so a first
// character of '[' is enough to tell that the catalog succeeded.
std::string catalog_json(broker::BrokerStateMutex& state, const CatalogProbeHook& hook = {}) {
    auto catalog = harness_catalog(state, hook);
    if (!catalog) return catalog.error();
    base::json::Writer w;
    write_json(w, *catalog);
    return std::move(w).take();
}

// Walks through the binding states in order: nothing bound, setup only, setup and shell of one
// account, then a shell of another account. Each step builds on the bindings left by the one
// before, so the blocks can't be reordered.
TEST(RegistryCommands, IdentityRules) {
    ProvidersFixture f;
    fs::path tool = f.native("tool");
    const std::string unestablished(broker::kBrokerContextUnestablished);
    EXPECT_EQ(list_registry(*f.state).error(), unestablished);
    EXPECT_EQ(detect_harnesses(*f.state).error(), unestablished);
    // The candidate "c" doesn't exist, yet the answer is the missing context: identity is checked
    // before the lookup. The same call after bind_setup() gives kCandidateNotFound.
    EXPECT_EQ(add_detected_harness(*f.state, "c").error(), unestablished);
    EXPECT_EQ(register_executable_command(*f.state, user_request("agent-1", tool)).error(), unestablished);
    EXPECT_EQ(remove_registry_entry(*f.state, "agent-1").error(), unestablished);
    EXPECT_EQ(associate_harness(*f.state, {"agent-1", K::Pi}).error(), unestablished);
    EXPECT_EQ(catalog_json(*f.state), unestablished);

    f.bind_setup();
    // The list needs the shell context itself.
    EXPECT_EQ(list_registry(*f.state).error(), unestablished);
    EXPECT_TRUE(detect_harnesses(*f.state));
    EXPECT_EQ(add_detected_harness(*f.state, "c").error(), std::string(kCandidateNotFound));
    EXPECT_EQ(catalog_json(*f.state), "[]");
    f.bind_shell();
    EXPECT_TRUE(list_registry(*f.state)->ids.empty());
    // A shell context of another account hides the identity.
    f.bind_shell("acct-2");
    EXPECT_EQ(detect_harnesses(*f.state).error(), unestablished);
}

TEST(RegistryCommands, RegisterRefusals) {
    ProvidersFixture f;
    f.bind_setup();
    fs::path tool = f.native("tool");
    for (std::string id : {std::string(kLocalAgentEntryId), std::string(kSidecarHostEntryId)}) {
        // Refused before the path is read: this one names nothing.
        EXPECT_EQ(register_executable_command(*f.state, user_request(id, "/nonexistent")).error(), "registry_entry_invalid");
    }
    // "bundled" is a source the parser knows but a user request may not claim, while "Bundled"
    // isn't known at all because the match is case-sensitive. Hence the two different errors.
    EXPECT_EQ(register_executable_command(*f.state, user_request("agent-1", tool, "bundled")).error(),
              "registry_entry_invalid");
    EXPECT_EQ(register_executable_command(*f.state, user_request("agent-1", tool, "Bundled")).error(),
              "registry_source_unknown");
    EXPECT_TRUE(f.live().entries.empty());
    auto registered = register_executable_command(*f.state, user_request("agent-1", tool));
    ASSERT_TRUE(registered);
    base::json::Writer w;
    write_json(w, *registered);
    // Compares the whole answer, so a renamed, added or reordered key fails here. The pin is
    // worked out separately from the file, and sha256_file_hex already includes the "sha256:"
    // prefix.
    EXPECT_EQ(std::move(w).take(), R"({"entryId":"agent-1","source":"byo_approved","sha256Pin":")" +
                                       sha256_file_hex(tool).value() + R"("})");
}

// The live registry may change only after the save has succeeded. The test takes the store away,
// tries each kind of change, compares the registry with a copy, then brings the store back and
// runs into the save's own limit.
TEST(RegistryCommands, NothingChangesWhenTheSaveIsRefused) {
    ProvidersFixture f;
    f.bind_setup();
    fs::path tool = f.native("tool");
    ASSERT_TRUE(register_executable_command(*f.state, user_request("agent-1", tool)));
    ASSERT_TRUE(associate_harness(*f.state, {"agent-1", K::Claude}));
    AgentRegistry before = f.live();

    // The store goes away: every change is refused and the live registry stays.
    {
        // The inner braces release the lock before the commands below run, because they are handed
        // the same state and have to lock it themselves.
        auto guard = f.state->lock();
        (*guard)->localStore = std::make_shared<broker::UnopenedStore>("gone", f.stateRoot);
    }
    const std::string unavailable = "registry_settings_unavailable";
    EXPECT_EQ(register_executable_command(*f.state, user_request("agent-2", f.native("tool2"))).error(), unavailable);
    EXPECT_EQ(remove_registry_entry(*f.state, "agent-1").error(), unavailable);
    // From here `before` holds agent-1 and agent-3, while the live registry still holds agent-1
    // alone.
    ASSERT_TRUE(register_user_executable(before, user_request("agent-3", tool)));  // only in this copy
    {
        auto guard = f.state->lock();
        AgentRegistry* live = as_agent_registry((*guard)->executableRegistry.get());
        // Copies the entries but not the kinds. agent-3 therefore exists without a kind, and the
        // association below is turned down by the store and not by the state of the entry.
        live->entries = before.entries;  // agent-3 without a kind, as if loaded
    }
    EXPECT_EQ(associate_harness(*f.state, {"agent-3", K::Pi}).error(), unavailable);
    EXPECT_EQ(add_picked_executable(*f.state, *pick_identity(*f.state), f.native("picked"), K::Codex).error(),
              unavailable);
    AgentRegistry after = f.live();
    // Equality covers every attempt at once: agent-2 and the picked file were not added, and
    // agent-1 was not removed. The kinds check after it shows that agent-3 didn't keep Pi.
    EXPECT_EQ(after.entries, before.entries);
    EXPECT_EQ(after.kinds, (std::map<std::string, K>{{"agent-1", K::Claude}}));

    // With the store back, 62 user entries save and the 63rd is refused by the save.
    {
        auto guard = f.state->lock();
        (*guard)->localStore = std::make_shared<broker::LocalRecordStore>(f.store);
    }
    // The live registry starts with agent-1 and agent-3, and i runs from 4 to 63, which adds 60
    // more and makes 62. agent-64 would be the 63rd.
    for (int i = 4; i < 64; ++i)
        ASSERT_TRUE(register_executable_command(*f.state, user_request("agent-" + std::to_string(i), tool))) << i;
    EXPECT_EQ(f.live().entries.size(), 62u);
    EXPECT_EQ(register_executable_command(*f.state, user_request("agent-64", tool)).error(), "registry_entry_invalid");
    // The refused entry existed only in the working copy, so the live count is still 62.
    EXPECT_EQ(f.live().entries.size(), 62u);
}

TEST(RegistryCommands, PickedExecutables) {
    ProvidersFixture f;
    f.bind_setup();
    fs::path tool = f.native("tool");
    // The identity is captured before the pick and handed in with it, so the command can tell
    // whether the binding changed in the meantime. The last check of this test uses this same
    // value after a rebind to acct-2 and is refused.
    broker::BrokerIdentity identity = *pick_identity(*f.state);
    auto picked = add_picked_executable(*f.state, identity, tool, K::Codex);
    ASSERT_TRUE(picked);
    EXPECT_TRUE(picked->entryId.starts_with("lae_"));
    EXPECT_EQ(picked->entryId.size(), 36u);
    // Searches from position 4 because the letters of "lae_" aren't hex digits. The 36 characters
    // are those 4 plus 32 lower-case hex digits.
    EXPECT_EQ(picked->entryId.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    AgentRegistry live = f.live();
    const RegisteredEntry& entry = live.entries.at(picked->entryId);
    // The name comes from the chosen kind, not from the file, which is called "tool".
    EXPECT_EQ(entry.displayName, "Codex");
    EXPECT_EQ(entry.source, ExecutableSource::ByoApproved);
    EXPECT_TRUE(entry.allowedArguments.empty());
    EXPECT_EQ(live.kinds.at(picked->entryId), K::Codex);

    // Asking for Pi instead of Codex makes no difference: the duplicate check goes by the
    // program's path, not by the kind.
    EXPECT_EQ(add_picked_executable(*f.state, identity, tool, K::Pi).error(), std::string(kHarnessAlreadyAdded));
    EXPECT_EQ(add_picked_executable(*f.state, identity, "/tmp/\xff", K::Pi).error(), "registry_entry_invalid");
    // The same file under another path text is another program.
    EXPECT_TRUE(add_picked_executable(*f.state, identity, tool.parent_path() / "." / "tool", K::Pi));
    f.bind_setup("acct-2");
    EXPECT_EQ(add_picked_executable(*f.state, identity, f.native("x"), K::Pi).error(), "broker_context_unestablished");
}

struct CatalogFixture : ProvidersFixture {
    CatalogFixture() { bind_setup(); }
    // Registers first and associates second, as the kind is attached to an entry that must already
    // be there. With nullopt the entry stays without a kind. A failed ASSERT leaves only this
    // helper, and the calling test runs on.
    void add(const std::string& id, const fs::path& path, std::optional<K> kind) {
        ASSERT_TRUE(register_executable_command(*state, user_request(id, path)));
        if (kind) {
            ASSERT_TRUE(associate_harness(*state, {id, *kind}));
        }
    }
};

// Builds one complete catalog row. `kind` and `prefix` are inserted as raw JSON, so callers pass
// their own quotes or a plain null; the other strings are quoted here. `version` is the reason why
// no version is known, not a version number.
std::string row(std::string id, std::string kind, std::string label, std::string readiness, bool verified,
                std::string prefix, std::string version) {
    return R"({"schemaVersion":1,"harnessId":")" + id + R"(","kind":)" + kind +
           R"(,"source":"byo_approved","displayName":")" + label + R"(","readiness":")" + readiness +
           R"(","executableVerified":)" + (verified ? "true" : "false") + R"(,"executableDigestPrefix":)" + prefix +
           R"(,"version":{"known":false,"value":null,"reason":")" + version +
           R"("},"auth":{"known":false,"value":null,"reason":"harness_auth_unavailable"},)"
           R"("modelReadiness":{"known":false,"value":null,"reason":"harness_model_discovery_unavailable"},)"
           R"("models":[],"controls":null,"execution":{"eligible":false,"reason":"harness_readiness_unknown"}})";
}

// Skips the 7 characters of "sha256:" and takes the next 12 hex digits, so
// "sha256:0123456789abcdef..." gives "0123456789ab". The quotes are added because row() inserts
// the value as it is.
std::string prefix_of(const fs::path& path) { return "\"" + sha256_file_hex(path).value().substr(7, 12) + "\""; }

TEST(HarnessCatalog, RowsOnRealFiles) {
    CatalogFixture f;
    fs::path native = f.native("native"), script = f.script("script"), rewritten = f.native("rewritten"),
             deleted = f.native("deleted"), kindless = f.native("kindless");
    // The ids start with a to e so that the order of the expected rows is plain: the catalog lists
    // entries by id.
    f.add("a-native", native, K::Claude);
    f.add("b-script", script, K::Codex);
    f.add("c-rewritten", rewritten, K::Pi);
    f.add("d-deleted", deleted, K::Omp);
    f.add("e-kindless", kindless, std::nullopt);
    // Must be taken before the files change. The row shows the digest pinned at registration, so
    // even a rewritten or deleted file keeps its old prefix. native_prefix serves four rows
    // because f.native() writes the same bytes each time.
    std::string native_prefix = prefix_of(native), script_prefix = prefix_of(script);
    std::ofstream(rewritten, std::ios::app) << "x";
    fs::remove(deleted);
    // This file is gone just like d-deleted, but its row says "unknown" and not "absent_cli",
    // because the entry has no kind.
    fs::remove(kindless);
    EXPECT_EQ(catalog_json(*f.state),
              "[" + row("a-native", "\"claude\"", "Claude Code", "unknown", true, native_prefix,
                        "harness_version_unsupported") +
                  "," + row("b-script", "\"codex\"", "Codex", "unknown", true, script_prefix, "harness_version_unsupported") +
                  "," + row("c-rewritten", "\"pi\"", "Pi", "unknown", false, native_prefix, "harness_version_unavailable") +
                  "," + row("d-deleted", "\"omp\"", "OMP", "absent_cli", false, native_prefix, "harness_version_unavailable") +
                  "," + row("e-kindless", "null", "Registered agent", "unknown", false, native_prefix,
                            "harness_version_unavailable") +
                  "]");
}

// The hook runs commands in the middle of a catalog call. The commands need the state's lock, so
// the catalog has to have released it at Unlocked, and it has to compare what it read earlier with
// the registry as it stands afterwards.
TEST(HarnessCatalog, ChangesBetweenThePhases) {
    CatalogFixture f;
    fs::path tool = f.native("tool"), other = f.script("other");
    f.add("agent-1", tool, K::Claude);
    auto version_of = [](const std::string& json) {
        // 48 is the length of the searched text, so the result is what follows up to the next
        // quote, taken from the first row only. If the text is missing, the whole JSON is returned
        // and shows up in the failure message.
        auto at = json.find(R"("version":{"known":false,"value":null,"reason":")");
        return at == std::string::npos ? json : json.substr(at + 48, json.find('"', at + 48) - at - 48);
    };
    // Registered again with another file while the files are hashed.
    EXPECT_EQ(version_of(catalog_json(*f.state, [&](CatalogPhase phase) {
                  if (phase == CatalogPhase::Unlocked) {
                      // The new file has another hash while the kind set below is Claude again, so
                      // the pin is the only thing that differs and drift is the reason reported.
                      ASSERT_TRUE(register_executable_command(*f.state, user_request("agent-1", other)));
                  }
                  if (phase == CatalogPhase::Unlocked) {
                      ASSERT_TRUE(associate_harness(*f.state, {"agent-1", K::Claude}));
                  }
              })),
              "harness_version_pin_drift");
    // The same file again, under another kind.
    f.add("agent-1", tool, K::Claude);
    EXPECT_EQ(version_of(catalog_json(*f.state, [&](CatalogPhase phase) {
                  if (phase != CatalogPhase::Unlocked) return;
                  ASSERT_TRUE(register_executable_command(*f.state, user_request("agent-1", tool)));
                  // Here the pin is the same as before and only the kind differs, which gives the
                  // other reason.
                  ASSERT_TRUE(associate_harness(*f.state, {"agent-1", K::Codex}));
              })),
              "harness_version_association_changed");
    // Changed while the lock was released, and still changed.
    f.add("agent-2", f.native("tool2"), K::Pi);
    std::string changed = catalog_json(*f.state, [&](CatalogPhase phase) {
        // The registry isn't touched this time. Only the bytes on disk change, so the row must
        // come out unverified from the file check alone.
        if (phase == CatalogPhase::Unlocked) std::ofstream(f.temp.path() / "bin" / "tool2", std::ios::app) << "x";
    });
    EXPECT_NE(changed.find(R"("harnessId":"agent-2","kind":"pi","source":"byo_approved","displayName":"Pi","readiness":"unknown","executableVerified":false)"),
              std::string::npos) << changed;
    // Another broker command completes while the files are hashed.
    EXPECT_EQ(catalog_json(*f.state, [&](CatalogPhase phase) {
                  if (phase != CatalogPhase::Unlocked) return;
                  // std::launch::async forces a second thread. A deferred call would never report
                  // ready in wait_for, and would run on this thread only at get().
                  auto other_command = std::async(std::launch::async, [&] { return detect_harnesses(*f.state).has_value(); });
                  ASSERT_EQ(other_command.wait_for(std::chrono::seconds(20)), std::future_status::ready);
                  EXPECT_TRUE(other_command.get());
              }).front(), '[');
    // A rebind in that window.
    EXPECT_EQ(catalog_json(*f.state, [&](CatalogPhase phase) {
                  // Rebinds at the later phase, after the files are hashed, so the identity must
                  // be checked once more before the rows are given out. The whole answer is
                  // refused, not just some rows.
                  if (phase == CatalogPhase::Rehashed) f.bind_setup("acct-2");
              }),
              "broker_context_unestablished");
    // A shell context bound to another plan workspace in that window.
    f.bind_setup();
    // The shell context starts out matching the setup bind. The hook then changes only the plan
    // workspace, so account and device being equal isn't enough to go on.
    f.bind_shell();
    EXPECT_EQ(catalog_json(*f.state, [&](CatalogPhase phase) {
                  if (phase == CatalogPhase::Unlocked) f.bind_shell("acct-1", "dev-1", "plan-2");
              }),
              "broker_context_unestablished");
}

// The entries go straight into the live registry, because registering them through the commands
// would already stop at the save's limit of 62. With 65 the whole catalog is refused instead of
// being cut short; erasing one leaves 64, which is accepted.
TEST(HarnessCatalog, SixtyFiveEntriesAreRefused) {
    CatalogFixture f;
    {
        auto guard = f.state->lock();
        AgentRegistry* live = as_agent_registry((*guard)->executableRegistry.get());
        for (int i = 0; i < 65; ++i) {
            RegisteredEntry entry{"agent-" + std::to_string(i), ExecutableSource::ByoApproved, "x", "/bin/true",
                                  "sha256:" + std::string(64, '0'), {}, {}};
            live->entries.emplace(entry.entryId, entry);
        }
    }
    EXPECT_EQ(catalog_json(*f.state), "registry_entry_invalid");
    {
        auto guard = f.state->lock();
        as_agent_registry((*guard)->executableRegistry.get())->entries.erase("agent-0");
    }
    EXPECT_EQ(catalog_json(*f.state).front(), '[');
}

TEST(HarnessCatalog, NativeExecutableTable) {
    ProvidersFixture f;
    struct Case {
        std::string bytes;
        bool native;
    };
    // The "\x7f" literals are split because a hex escape takes in every hex digit after it, and
    // the E would become part of the number. Files shorter than a full signature answer false, not
    // an error.
    const Case cases[] = {
        {"", false}, {"M", false}, {"MZ", true}, {"#!/bin/sh", false}, {"\x7f" "ELF", true}, {"\x7f" "EL", false},
        {"\xfe\xed\xfa\xce", true}, {"\xcf\xfa\xed\xfe", true}, {"\xca\xfe\xba\xbe", true}, {"\xbf\xba\xfe\xca", true},
        {"\xca\xfe\xba\xbc", false}, {"text", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_native_executable(f.file("f", c.bytes)).value(), c.native) << c.bytes;
    fs::path fifo = f.temp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    // No writer ever opens this FIFO, so an ordinary blocking open for reading would hang the
    // test. It has to be refused by its file type, as does the directory below.
    EXPECT_EQ(is_native_executable(fifo).error(), RegistryError::EntryUnreadable);
    EXPECT_EQ(is_native_executable(f.temp.path()).error(), RegistryError::EntryUnreadable);
}

}  // namespace
