// The configured-agents document in a real record store: its key, revisions, the golden
// bytes and their order, the save's limits and the all-or-nothing load.
#include <gtest/gtest.h>

#include "providers_fixture.hpp"
#include "zorva/base/digest.hpp"

namespace {

using namespace providers_test;

// A well-formed pin that belongs to no real file. That is enough here because saving and loading
// check only the form of a pin; the hash is compared when an entry is verified.
const std::string kPin = "sha256:" + std::string(64, 'a');

// Gives an agent that passes the saved-agent rules, so a test can spoil one field and know that
// this field caused the refusal. The program under /usr/bin need not exist.
SavedAgent agent(std::string id, std::optional<ExternalHarnessKind> kind = std::nullopt) {
    return SavedAgent{RegisteredEntry{id, ExecutableSource::ByoApproved, "Agent " + id, "/usr/bin/" + id, kPin, {}, {}},
                      kind};
}

// Stores `text` as the document of ("acct-1", "dev-1").
void plant(storage::LocalStore& store, std::string_view text, uint64_t revision = 1) {
    // Writes directly to the store, past save_configured_agents, so a test can store texts the
    // save would refuse to write.
    std::span<const uint8_t> content(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(storage::local_store_write(
        store, storage::make_store_record("account", configured_agents_key("acct-1", "dev-1"), content, revision)));
}

std::string stored_text(storage::LocalStore& store, std::string_view account = "acct-1") {
    auto record = storage::local_store_read(store, "account", configured_agents_key(account, "dev-1"));
    if (!record) return "<none>";
    auto bytes = storage::decode_store_ciphertext(record->ciphertextBase64);
    return std::string(bytes->begin(), bytes->end());
}

// Reads the record without checking for it, so call this only after a save has succeeded.
uint64_t stored_revision(storage::LocalStore& store) {
    return storage::local_store_read(store, "account", configured_agents_key("acct-1", "dev-1"))->revision;
}

TEST(ConfiguredAgents, KeyIsAccountZeroDevice) {
    std::string key = configured_agents_key("acct-1", "dev-1");
    // 21 characters of "configured-agents:v1:" plus 64 hex digits of the SHA-256. The hashed text
    // is 12 bytes long: 6 for the account, the zero byte and 5 for the device.
    EXPECT_EQ(key.size(), 85u);
    // printf 'acct-1\0dev-1' | sha256sum
    EXPECT_EQ(key, "configured-agents:v1:" + base::digest_hex(base::sha256(std::string_view("acct-1\0dev-1", 12))));
    EXPECT_NE(configured_agents_key("acct-1", "dev-2"), key);
    // Joined without a separator, both pairs would read "acct-1dev-1" and share one document. The
    // zero byte between account and device keeps them apart.
    EXPECT_NE(configured_agents_key("acct-1d", "ev-1"), configured_agents_key("acct-1", "dev-1"));
}

TEST(ConfiguredAgents, SaveRevisionsGoldenBytesAndOrder) {
    ProvidersFixture f;
    AgentRegistry registry;
    // A missing document is not an error: the load succeeds and leaves the registry as it was.
    ASSERT_TRUE(load_configured_agents(registry, f.store.get(), "acct-1", "dev-1"));  // nothing stored
    EXPECT_TRUE(registry.entries.empty());
    ASSERT_TRUE(save_configured_agents(registry, f.store.get(), "acct-1", "dev-1"));
    EXPECT_EQ(stored_text(*f.store), R"({"schemaVersion":1,"agents":[]})");
    EXPECT_EQ(stored_revision(*f.store), 1u);

    // Registered out of order, with a built-in entry that is never saved.
    registry = *register_bundled_executables(f.native("host"), std::nullopt);
    // Registered as zeta, Zeta, alpha but saved in byte order, where upper case comes first: Zeta,
    // alpha, zeta. Ids differing only in case are separate agents.
    for (std::string id : {"zeta", "Zeta", "alpha"}) {
        auto request = user_request(id, f.script(id));
        if (id == "alpha") request.allowedArguments = {"--acp", "-"};
        if (id == "zeta") request.displayName = "Zeta \"agent\"";
        ASSERT_TRUE(register_user_executable(registry, request));
    }
    ASSERT_TRUE(associate_harness_kind(registry, "alpha", ExternalHarnessKind::ExternalAcp));
    // Set directly on the entry, past registration. In the expected bytes only Zeta has a
    // "signingPin" key, as an absent pin is left out, whereas an absent kind is written as null.
    registry.entries.at("Zeta").signingPin = broker::SigningPin{"ABCDE12345", "com.example.zeta"};
    ASSERT_TRUE(save_configured_agents(registry, f.store.get(), "acct-1", "dev-1"));
    // The second save replaces the document under the same key and raises the revision from 1 to
    // 2.
    EXPECT_EQ(stored_revision(*f.store), 2u);
    std::string bin = (f.temp.path() / "bin").native();
    // One pin stands for all three agents because f.script() writes the same bytes for each id.
    std::string pin = registry.entries.at("alpha").sha256Pin;
    EXPECT_EQ(stored_text(*f.store),
              R"({"schemaVersion":1,"agents":[)"
              R"({"entry":{"entryId":"Zeta","source":"byo_approved","displayName":"Zeta","program":")" + bin +
                  R"(/Zeta","sha256Pin":")" + pin +
                  R"(","allowedArguments":[],"signingPin":{"teamIdentifier":"ABCDE12345","signingIdentifier":"com.example.zeta"}},"kind":null},)"
              R"({"entry":{"entryId":"alpha","source":"byo_approved","displayName":"alpha","program":")" + bin +
                  R"(/alpha","sha256Pin":")" + pin +
                  R"(","allowedArguments":["--acp","-"]},"kind":"external_acp"},)"
              R"({"entry":{"entryId":"zeta","source":"byo_approved","displayName":"Zeta \"agent\"","program":")" +
                  bin + R"(/zeta","sha256Pin":")" + pin + R"(","allowedArguments":[]},"kind":null}]})");

    // Loaded into the built-in entries alone, it gives back the same entries and kinds.
    AgentRegistry restored = *register_bundled_executables(f.temp.path() / "bin" / "host", std::nullopt);
    ASSERT_TRUE(load_configured_agents(restored, f.store.get(), "acct-1", "dev-1"));
    // The load adds to what is already there: the built-in host entry stays beside the three
    // restored agents, which makes the two registries equal.
    EXPECT_EQ(restored.entries, registry.entries);
    EXPECT_EQ(restored.kinds, registry.kinds);
    // Another account and another device see nothing of it.
    AgentRegistry other;
    ASSERT_TRUE(load_configured_agents(other, f.store.get(), "acct-2", "dev-1"));
    ASSERT_TRUE(load_configured_agents(other, f.store.get(), "acct-1", "dev-2"));
    EXPECT_TRUE(other.entries.empty());
    // A restored agent whose file changed loads, and fails when verified.
    std::ofstream(f.temp.path() / "bin" / "alpha", std::ios::app) << "x";
    EXPECT_EQ(verify_registered_executable(restored, "alpha").error(), RegistryError::HashPinMismatch);
}

TEST(ConfiguredAgents, SaveLimits) {
    ProvidersFixture f;
    AgentRegistry registry;
    // Fills the map directly up to the limit of 62, so no executables are needed and the first
    // case goes over with a single extra entry.
    for (int i = 0; i < 62; ++i) registry.entries.emplace("a" + std::to_string(i), agent("a" + std::to_string(i)).entry);
    ASSERT_TRUE(save_configured_agents(registry, f.store.get(), "acct-1", "dev-1"));
    std::string saved = stored_text(*f.store);
    struct Case {
        const char* name;
        std::function<void(AgentRegistry&)> change;
    };
    // Lengths sit just past the limits: 121 bytes for a name, and "/" plus 4096 characters, 4097
    // bytes, for a program. The NUL case passes an explicit length of 2, since a plain literal
    // would end at the NUL and add nothing.
    const Case cases[] = {
        {"63 agents", [](AgentRegistry& r) { r.entries.emplace("a62", agent("a62").entry); }},
        {"display name of 121 bytes", [](AgentRegistry& r) { r.entries.at("a1").displayName.assign(121, 'n'); }},
        {"empty display name", [](AgentRegistry& r) { r.entries.at("a1").displayName.clear(); }},
        {"program over 4096 bytes", [](AgentRegistry& r) { r.entries.at("a1").program = "/" + std::string(4096, 'p'); }},
        {"program not UTF-8", [](AgentRegistry& r) { r.entries.at("a1").program = "/bin/\xff"; }},
        {"program holding a NUL", [](AgentRegistry& r) { r.entries.at("a1").program += std::string("\0x", 2); }},
        {"bad signing pin", [](AgentRegistry& r) { r.entries.at("a1").signingPin = broker::SigningPin{"abcde12345", "x"}; }},
    };
    for (const Case& c : cases) {
        // Each case spoils its own copy, so one change can't cause the next refusal. The stored
        // text is compared after each case because a refused save must leave the earlier document
        // in place.
        AgentRegistry copy = registry;
        c.change(copy);
        EXPECT_EQ(save_configured_agents(copy, f.store.get(), "acct-1", "dev-1").error(), RegistryError::EntryInvalid)
            << c.name;
        EXPECT_EQ(stored_text(*f.store), saved) << c.name;
    }
    // A display name of 120 bytes and an unassociated entry are fine.
    registry.entries.at("a1").displayName.assign(120, 'n');
    EXPECT_TRUE(save_configured_agents(registry, f.store.get(), "acct-1", "dev-1"));
    // Without a store the error is SettingsUnavailable, which tells a missing store apart from a
    // bad entry.
    EXPECT_EQ(save_configured_agents(registry, nullptr, "acct-1", "dev-1").error(), RegistryError::SettingsUnavailable);
}

TEST(ConfiguredAgents, SigningPinRule) {
    const std::string id128(128, 'a');
    // The team identifier must be exactly 10 upper-case letters or digits, so 9 and 11 characters
    // fail. The signing identifier takes 1 to 128 characters from letters, digits, '.', '-' and
    // '_'; the 128 and 129 character cases mark the upper edge.
    const std::pair<broker::SigningPin, bool> cases[] = {
        {{"ABCDE12345", "com.example.agent"}, true}, {{"abcde12345", "x"}, false}, {{"ABCDE1234", "x"}, false},
        {{"ABCDE123456", "x"}, false},               {{"ABCDE12345", id128}, true}, {{"ABCDE12345", id128 + "a"}, false},
        {{"ABCDE12345", ""}, false},                 {{"ABCDE12345", "a b"}, false}, {{"ABCDE12345", "a/b"}, false},
        {{"ABCDE12345", "A-z_0.9"}, true},
    };
    for (const auto& [pin, valid] : cases) {
        SavedAgent saved = agent("a");
        saved.entry.signingPin = pin;
        EXPECT_EQ(is_valid_saved_agent(saved), valid) << pin.teamIdentifier << " " << pin.signingIdentifier;
    }
}

TEST(ConfiguredAgents, LoadIsAllOrNothing) {
    // Serializes whatever it is given without the save's checks, which is how the oversized,
    // repeated and wrong-version documents below come about.
    auto doc = [](const std::vector<SavedAgent>& agents, uint32_t version = 1) {
        return base::json::to_json(ConfiguredAgentsDocument{version, agents});
    };
    std::vector<SavedAgent> sixty_three;
    for (int i = 0; i < 63; ++i) sixty_three.push_back(agent("a" + std::to_string(i)));
    SavedAgent upper = agent("b");
    upper.entry.sha256Pin = "sha256:" + std::string(64, 'A');
    SavedAgent reserved = agent(std::string(kSidecarHostEntryId));
    SavedAgent nul = agent("b");
    // The explicit length of 11 keeps the leading NUL. A C file call would stop there and open
    // "/usr/bin/b", while the registry would hold a longer path, so such a program must not load.
    nul.entry.program += std::string("\0/elsewhere", 11);
    std::string good = doc({agent("a", ExternalHarnessKind::Codex), agent("b")});
    std::string extra = good;
    // Inserts just before the closing brace, which makes an unknown key at the top level of an
    // otherwise valid document.
    extra.insert(extra.size() - 1, R"(,"extra":1)");
    std::string kindless = doc({agent("a")});
    // Cuts the 12 characters of `,"kind":null`. A document without the key loads the same way as
    // one with null.
    kindless.replace(kindless.find(R"(,"kind":null)"), 12, "");
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // In "source bundled" the position found in `good` also fits the shorter document, since both
    // begin with the same agent "a" up to that point. In "repeated id" and "reserved id" valid
    // agents come before the bad one, so a load that added entries as it went would leave some
    // behind.
    const Case cases[] = {
        {"valid", good, true},
        {"kind key missing", kindless, true},
        {"trailing white space", good + " \t\r\n", true},
        {"schemaVersion 2", doc({agent("a")}, 2), false},
        {"63 agents", doc(sixty_three), false},
        {"extra key", extra, false},
        {"repeated id", doc({agent("a"), agent("b"), agent("a")}), false},
        {"reserved id", doc({agent("a"), reserved}), false},
        {"upper-case pin", doc({agent("a"), upper}), false},
        {"program holding a NUL", doc({agent("a"), nul}), false},
        {"trailing text", good + "x", false},
        {"source bundled", doc({agent("a")}).replace(good.find("byo_approved"), 12, "bundled"), false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases) {
        ProvidersFixture f;
        plant(*f.store, c.text);
        // The registry starts with one built-in entry, so a refused load that cleared it would be
        // noticed as well as one that added to it.
        AgentRegistry registry = *register_bundled_executables(f.native("host"), std::nullopt);
        auto loaded = load_configured_agents(registry, f.store.get(), "acct-1", "dev-1");
        if (c.loads) {
            EXPECT_TRUE(loaded) << c.name;
            EXPECT_TRUE(registry.entries.contains("a")) << c.name;
        } else {
            EXPECT_EQ(loaded.error(), RegistryError::SettingsUnavailable) << c.name;
            EXPECT_EQ(registry.entries.size(), 1u) << c.name;  // the built-in entry alone
            EXPECT_TRUE(registry.kinds.empty()) << c.name;
            // The document stays as it was for a newer version to read.
            EXPECT_EQ(stored_text(*f.store), c.text) << c.name;
        }
    }
    ProvidersFixture f;
    plant(*f.store, good);
    AgentRegistry registry;
    ASSERT_TRUE(load_configured_agents(registry, f.store.get(), "acct-1", "dev-1"));
    EXPECT_EQ(registry.kinds.at("a"), ExternalHarnessKind::Codex);
    // A null kind leaves no key in the map at all, so code reading `kinds` has to expect entries
    // that are missing from it.
    EXPECT_FALSE(registry.kinds.contains("b"));
    EXPECT_EQ(load_configured_agents(registry, nullptr, "acct-1", "dev-1").error(), RegistryError::SettingsUnavailable);
}

}  // namespace
