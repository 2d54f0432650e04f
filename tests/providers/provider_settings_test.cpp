// The provider settings store on a real encrypted record store: the rules of a connection,
// the one-time import of the legacy key, ids and tombstones, strict reading of the stored
// document, and keys that never leave the store in the clear.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>

#include "support/syscall_fault.hpp"
#include "support/test_keys.hpp"
#include "providers_fixture.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/providers/provider_catalog.hpp"
#include "zorva/providers/provider_settings.hpp"

namespace {

using namespace providers_test;
using E = LocalProviderError;

// The store keys are derived from this name, so a record that put_raw or stored touches is the one
// the provider calls see only when both use the same account.
constexpr std::string_view kAccount = "acct-1";
// Tests add suffixes such as "-b" or "-legacy" to tell keys apart, so the value must stay within
// the 16 to 512 character limit with a suffix added. The base64 text searched for in
// KeysNeverReachTheDiskInTheClear is tied to this value and has to change with it.
const std::string kSettingsKey = support::test_api_key("test");

// Builds a request that passes the save rules as long as the endpoint does. No id means a new
// connection, an id means an update. A key of std::nullopt leaves apiKey unset: an update then
// keeps the stored key if the origin is unchanged, while a new connection is refused with
// CredentialInvalid.
ProviderConnectionSaveRequest request(std::string endpoint, std::optional<std::string> key = kSettingsKey,
                                      std::optional<std::string> id = std::nullopt) {
    ProviderConnectionSaveRequest r;
    r.connectionId = std::move(id);
    r.label = "My provider";
    r.presetKind = "custom";
    r.endpoint = std::move(endpoint);
    if (key) r.apiKey = base::SecureString(*key);
    return r;
}

// Writes `content` as the record under `key`, as a damaged or older program might have.
void put_raw(storage::LocalStore& store, const std::string& key, std::string_view content) {
    // The new record goes one revision above the one it replaces, or starts at 1. This is the
    // store record's own revision, not the number inside the document:
    // StoredDocumentIsReadStrictly writes a first record whose content says 3, and the load
    // reports 3.
    auto before = storage::local_store_read(store, "account", key);
    auto record = storage::make_store_record("account", key,
                                             {reinterpret_cast<const uint8_t*>(content.data()), content.size()},
                                             before ? before->revision + 1 : 1);
    // A failed ASSERT returns from this helper alone. The failure is recorded, but the calling
    // test carries on with its next line.
    ASSERT_TRUE(storage::local_store_write(store, record));
}

// Asks the record store directly. Going through load_provider_connections instead could run the
// import and so change the very records being checked.
bool stored(storage::LocalStore& store, std::string_view prefix) {
    return storage::local_store_read(store, "account", provider_store_key(prefix, kAccount)).has_value();
}

TEST(ProviderRules, Endpoints) {
    const std::string long_host = "https://a.example/" + std::string(512 - 18, 'p');
    ASSERT_EQ(long_host.size(), 512u);
    struct Case {
        std::string endpoint;
        bool valid;
    };
    // Plain http passes for loopback hosts but not for a private address such as 10.0.0.1. A bare
    // "?" or "#" is refused even with nothing after it, as is user info with an empty name. The
    // leading space is refused because this check does not trim; save_provider_connection does so
    // before it stores an endpoint.
    const Case cases[] = {
        {"https://api.example.com/v1", true},
        {"https://api.example.com:8443/v1", true},
        {"http://localhost:11434/v1", true},
        {"http://127.0.0.1/v1", true},
        {"http://[::1]:8080", true},
        {"http://127.1/v1", true},  // read as 127.0.0.1
        {"http://10.0.0.1/v1", false},
        {"http://api.example.com/v1", false},
        {"https://api.example.com/v1?", false},
        {"https://api.example.com/v1#", false},
        {"https://user@api.example.com/v1", false},
        {"https://user:pw@api.example.com/v1", false},
        {"https://:pw@api.example.com/v1", false},
        {" https://api.example.com", false},
        {"https://api.example.com/a b", false},
        {"ftp://api.example.com", false},
        {"https://bücher.example", false},  // no IDNA: refused, not guessed
        {"api.example.com", false},
        {"", false},
        {long_host, true},
        {long_host + "q", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_provider_endpoint(c.endpoint), c.valid) << c.endpoint;

    EXPECT_EQ(endpoint_origin("https://a.example/v1"), endpoint_origin("https://a.example:443/other"));
    EXPECT_EQ(endpoint_origin("https://a.example/v1"), "https://a.example:443");
    EXPECT_EQ(endpoint_origin("http://127.1:80/"), "http://127.0.0.1:80");
    EXPECT_NE(endpoint_origin("https://a.example/v1"), endpoint_origin("https://a.example:8443/v1"));
    EXPECT_EQ(endpoint_origin("not a url"), std::nullopt);

    // A save with the openrouter preset and an empty endpoint stores this URL, so it has to meet
    // the same rule as an endpoint typed by the user.
    EXPECT_TRUE(is_valid_provider_endpoint(openrouter_api_base_url()));
    EXPECT_TRUE(openrouter_api_base_url().starts_with("https://"));
    EXPECT_TRUE(openrouter_api_base_url().ends_with("/api/v1"));
}

TEST(ProviderRules, LabelsRoutesModelIdsKeys) {
    EXPECT_TRUE(is_valid_connection_label(std::string(80, 'a')));
    EXPECT_FALSE(is_valid_connection_label(std::string(81, 'a')));
    EXPECT_FALSE(is_valid_connection_label(""));
    EXPECT_FALSE(is_valid_connection_label(" lead"));
    EXPECT_FALSE(is_valid_connection_label("a\tb"));
    // U+0085 is a control character outside ASCII, so a test for bytes below 0x20 would not catch
    // it.
    EXPECT_FALSE(is_valid_connection_label("a\u0085b"));
    // The literal is split because a hex escape takes in all the hex digits that follow: "\x7fb"
    // would be read as one escape, swallowing the letter b.
    EXPECT_FALSE(is_valid_connection_label("a\x7f" "b"));
    // The byte 0xff never occurs in UTF-8, so this label fails as malformed text and not for its
    // length.
    EXPECT_FALSE(is_valid_connection_label("\xff"));
    EXPECT_TRUE(is_valid_connection_label("Zürich GPU"));

    const std::string p96(96, 'p');
    // The part before the first slash may have 96 characters but not 97, and later slashes belong
    // to the model. The reserved name vorlan-inference is compared whole, so vorlan-inference2
    // passes. After "a/", 288 characters pass and 289 do not.
    for (const auto& [route, valid] : std::vector<std::pair<std::string, bool>>{
             {p96 + "/m", true},
             {std::string(97, 'p') + "/m", false},
             {"vorlan-inference/m", false},
             {"vorlan-inference2/m", true},
             {"openrouter/openai/gpt-4o:free", true},
             {"Open/m", false},
             {"-x/m", false},
             {"openrouter/", false},
             {"openrouter", false},
             {"a/b c", false},
             {"a/" + std::string(288, 'm'), true},
             {"a/" + std::string(289, 'm'), false},
         })
        EXPECT_EQ(is_valid_model_route(route), valid) << route;

    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) ids.push_back("model-" + std::to_string(i));
    EXPECT_TRUE(is_valid_explicit_model_ids(ids));
    // The 201st id is new and well formed, so the refusal can come only from the count.
    ids.push_back("model-200");
    EXPECT_FALSE(is_valid_explicit_model_ids(ids));
    EXPECT_TRUE(is_valid_explicit_model_ids({std::string(256, 'm')}));
    EXPECT_FALSE(is_valid_explicit_model_ids({std::string(257, 'm')}));
    EXPECT_FALSE(is_valid_explicit_model_ids({""}));
    EXPECT_FALSE(is_valid_explicit_model_ids({"a b"}));
    // Duplicates are refused here, yet a stored document with ["a","a"] still loads, since loading
    // does not apply these limits.
    EXPECT_FALSE(is_valid_explicit_model_ids({"a", "a"}));

    EXPECT_FALSE(is_valid_provider_api_key(std::string(15, 'k')));
    EXPECT_TRUE(is_valid_provider_api_key(std::string(16, 'k')));
    EXPECT_TRUE(is_valid_provider_api_key(std::string(512, 'k')));
    EXPECT_FALSE(is_valid_provider_api_key(std::string(513, 'k')));
    // With 17 bytes here and 18 in the next check, both keys are inside the length limits, so it
    // is the space and the non-ASCII bytes that are refused.
    EXPECT_FALSE(is_valid_provider_api_key(std::string(16, 'k') + " "));
    EXPECT_FALSE(is_valid_provider_api_key(std::string(16, 'k') + "\xc3\xa9"));

    // Letters are raised to upper case and hyphens become underscores. A dot is left alone, as the
    // next check shows.
    EXPECT_EQ(env_name_from_alias("native-connection-ab12"), "NATIVE_CONNECTION_AB12");
    EXPECT_EQ(env_name_from_alias("open.router_1"), "OPEN.ROUTER_1");
    // The account name enters the key only as the hex of its SHA-256, after a prefix that tells
    // the kinds of record apart.
    EXPECT_EQ(provider_store_key(kConnectionsPrefix, "acct"),
              "provider-connections:v1:" + base::digest_hex(base::sha256(std::string_view("acct"))));
}

TEST(ProviderStore, EmptyAccountAndImportOfTheLegacyKey) {
    ProvidersFixture f;
    auto empty = load_provider_connections(f.store.get(), kAccount);
    ASSERT_TRUE(empty);
    // Revision 0 stands for a document that has never been stored; the first one written has
    // revision 1.
    EXPECT_EQ(empty->revision, 0u);
    EXPECT_TRUE(empty->connections.empty());
    // The flag is set although there was nothing to import.
    EXPECT_TRUE(empty->openrouterImported);
    EXPECT_FALSE(stored(*f.store, kConnectionsPrefix));  // an empty document is not written

    EXPECT_EQ(save_openrouter_key(f.store.get(), kAccount, std::string(15, 'k')).error(), E::CredentialInvalid);
    ASSERT_TRUE(save_openrouter_key(f.store.get(), kAccount, kSettingsKey));
    // This load performs the import: it finds the legacy record and no document, writes a document
    // holding the key as a connection, then removes the legacy record. The checks below cover both
    // halves, the new connection and the missing old record.
    auto imported = load_provider_connections(f.store.get(), kAccount);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->revision, 1u);
    ASSERT_EQ(imported->connections.size(), 1u);
    const ProviderConnectionRecord& c = imported->connections[0];
    // The import uses a fixed id and the plain alias "openrouter", where a connection made by save
    // gets a drawn id and a "native-connection-" alias.
    EXPECT_EQ(c.id, "openrouter-imported-v1");
    EXPECT_EQ(c.alias, "openrouter");
    EXPECT_EQ(c.presetKind, "openrouter");
    EXPECT_EQ(c.endpoint, openrouter_api_base_url());
    EXPECT_EQ(c.createdAt, c.updatedAt);
    EXPECT_TRUE(imported->secrets.at("openrouter-imported-v1").equals(kSettingsKey));
    EXPECT_FALSE(stored(*f.store, kOpenRouterSecretPrefix));
    // The outer result succeeds and the optional inside it is empty: having no legacy key is a
    // normal answer, not an error.
    EXPECT_FALSE(load_openrouter_key(f.store.get(), kAccount).value());

    // A key saved once the document exists stays in its own record.
    ASSERT_TRUE(save_openrouter_key(f.store.get(), kAccount, kSettingsKey + "2"));
    // The revision is still 1, so this load neither imported the second key nor rewrote the
    // document. The next line finds that key still in its own record.
    EXPECT_EQ(load_provider_connections(f.store.get(), kAccount)->revision, 1u);
    EXPECT_TRUE(load_openrouter_key(f.store.get(), kAccount).value()->equals(kSettingsKey + "2"));
}

// The disk fails the commit that would remove the legacy record after the import: the
// imported connection is still the answer, the record stays, and no later load imports it
// again (no further commit at all).
TEST(ProviderStore, ARemovalThatFailsAfterTheImportIsIgnored) {
    ProvidersFixture f;
    // Saved before the fault run starts, so the commit of this record is not among the renames
    // counted there.
    ASSERT_TRUE(save_openrouter_key(f.store.get(), kAccount, kSettingsKey));
    // The child hands its findings back as text, so a result is flattened into one line, with an
    // error code in place of the list when the call failed.
    auto describe = [](const ProviderResult<ProviderConnectionViews>& views) -> std::string {
        if (!views) return "error " + std::string(local_provider_error_code(views.error()));
        std::string out = "revision " + std::to_string(views->revision) + ":";
        for (const ProviderConnectionView& c : views->connections) out += " " + c.id + "/" + c.alias;
        return out;
    };
    // A store of its own in the child, opened from what is on disk now.
    auto run = support::run_with_syscall_fault({support::kRenameCalls, 2, EIO}, [&] {
        storage::LocalStore store(f.store->label(), f.store->root());
        // This first call runs the import. Rename 1 commits the document; rename 2, which would
        // commit the removal of the legacy record, fails with EIO. The list must still come back
        // as a success.
        std::string seen = describe(list_provider_connection_views(&store, kAccount)) + "\n";
        auto legacy = load_openrouter_key(&store, kAccount);
        // Three levels are tested in turn: the call succeeded, a key is present, and it is the
        // expected one. Reading on without the first two checks would dereference an empty value.
        seen += legacy && *legacy && (*legacy)->equals(kSettingsKey) ? "legacy kept\n" : "legacy gone\n";
        auto again = load_provider_connections(&store, kAccount);
        seen += again ? "load revision " + std::to_string(again->revision) + "\n" : "load failed\n";
        auto catalog = load_catalog_connections(&store, kAccount);
        // The key is looked up by alias, which shows that the imported connection can be used and
        // not merely listed.
        seen += catalog && catalog->keysByAlias.contains("openrouter") &&
                        catalog->keysByAlias.at("openrouter").equals(kSettingsKey)
                    ? "key answered\n"
                    : "no key\n";
        return seen;
    });
    if (run.unsupported) GTEST_SKIP() << run.unsupported;
    EXPECT_EQ(run.exit_status, 0);
    // Without this check the test could pass with no failure having taken place, for example if
    // the removal stopped using a rename.
    EXPECT_TRUE(run.injected);
    EXPECT_EQ(run.calls, 2) << "the document's commit, the failed removal, and nothing after";
    EXPECT_EQ(run.output,
              "revision 1: openrouter-imported-v1/openrouter\nlegacy kept\nload revision 1\nkey answered\n");

    // What the child left on disk: the document at its first revision beside the legacy key,
    // and a load here does not import it a second time.
    storage::LocalStore after(f.store->label(), f.store->root());
    const std::string document_key = provider_store_key(kConnectionsPrefix, kAccount);
    // This is the store record's revision. A value of 1 means that the document was written once,
    // and the same check after the list call shows that the list did not write it again.
    ASSERT_EQ(storage::local_store_read(after, "account", document_key).value().revision, 1u);
    EXPECT_TRUE(stored(after, kOpenRouterSecretPrefix));
    EXPECT_EQ(describe(list_provider_connection_views(&after, kAccount)), "revision 1: openrouter-imported-v1/openrouter");
    EXPECT_EQ(storage::local_store_read(after, "account", document_key).value().revision, 1u);
}

TEST(ProviderStore, AnUnreadableLegacyKeyFailsEveryConnectionOperation) {
    ProvidersFixture f;
    // A 15 character key is one too short and save_openrouter_key would refuse it, so it is
    // planted directly in the store.
    put_raw(*f.store, provider_store_key(kOpenRouterSecretPrefix, kAccount), std::string(15, 'k'));
    EXPECT_EQ(load_provider_connections(f.store.get(), kAccount).error(), E::SettingsUnavailable);
    EXPECT_EQ(list_provider_connection_views(f.store.get(), kAccount).error(), E::SettingsUnavailable);
    // The request is valid in itself. Request rules are checked before the store is read, so a
    // faulty one would give its own error and hide the one tested here. The id in the removal
    // below is well formed for the same reason.
    EXPECT_EQ(save_provider_connection(f.store.get(), kAccount, request("https://a.example")).error(),
              E::SettingsUnavailable);
    EXPECT_EQ(remove_provider_connection(f.store.get(), kAccount, "openrouter-imported-v1").error(),
              E::SettingsUnavailable);
    EXPECT_EQ(load_catalog_connections(f.store.get(), kAccount).error(), E::SettingsUnavailable);
    EXPECT_TRUE(stored(*f.store, kOpenRouterSecretPrefix));  // nothing overwrites it on a guess
}

TEST(ProviderStore, StoredDocumentIsReadStrictly) {
    // The shape is right but the values break the save rules: an untrimmed label, an unknown
    // preset, plain http to a host that is not loopback, repeated model ids and a five character
    // key.
    const std::string good =
        R"({"contractVersion":"zorva-local-provider-connections.v1","revision":3,"connections":[{"id":"x","alias":"y",)"
        R"("label":" not trimmed ","presetKind":"odd","endpoint":"http://10.0.0.1","explicitModelIds":["a","a"],)"
        R"("createdAt":"t","updatedAt":"t"}],"secrets":{"x":"short"},"tombstonedAliases":[],"openrouterImported":false})";
    {
        // Returned as stored: the limits belong to save.
        ProvidersFixture f;
        put_raw(*f.store, provider_store_key(kConnectionsPrefix, kAccount), good);
        auto document = load_provider_connections(f.store.get(), kAccount);
        ASSERT_TRUE(document);
        EXPECT_EQ(document->revision, 3u);
        EXPECT_EQ(document->connections[0].label, " not trimmed ");
        EXPECT_FALSE(document->openrouterImported);
    }
    // Gives a copy of the good document with the first match of `from` replaced. `from` must occur
    // in it: otherwise find returns npos and replace throws std::out_of_range.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Apart from the last, these texts differ from the good document in one place, so the refusal
    // is down to that change: an extra, repeated or missing member, another contract version, a
    // wrong type or a negative revision. The rule reaches into connections and secrets too.
    for (const std::string& bad : {
             replaced(R"("openrouterImported":false})", R"("openrouterImported":false,"extra":1})"),
             replaced(R"("revision":3,)", R"("revision":3,"revision":3,)"),
             replaced("zorva-local-provider-connections.v1", "zorva-local-provider-connections.v2"),
             replaced(R"("secrets":{"x":"short"},)", ""),
             replaced(R"("updatedAt":"t"})", R"("updatedAt":"t","note":""})"),
             replaced(R"({"x":"short"})", R"({"x":"a","x":"b"})"),
             replaced(R"({"x":"short"})", R"({"x":1})"),
             replaced(R"("revision":3)", R"("revision":-1)"),
             std::string("not json"),
         }) {
        // A fresh store for each text, so nothing written for the previous one can affect the
        // result.
        ProvidersFixture f;
        put_raw(*f.store, provider_store_key(kConnectionsPrefix, kAccount), bad);
        EXPECT_EQ(load_provider_connections(f.store.get(), kAccount).error(), E::SettingsUnavailable) << bad;
    }
}

TEST(ProviderStore, CreateUpdateAndOrigins) {
    ProvidersFixture f;
    auto* s = f.store.get();
    auto created = save_provider_connection(s, kAccount, request("https://a.example/v1///"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->revision, 1u);
    // The id is 12 bytes in hex, and the alias is built from it. Updates below pass the same id,
    // so the alias stays valid as a lookup name when the endpoint changes.
    EXPECT_EQ(created->id.size(), 24u);
    EXPECT_EQ(created->alias, "native-connection-" + created->id);
    EXPECT_EQ(created->endpoint, "https://a.example/v1");
    std::string id = created->id;

    // Same origin (an explicit :443 included), no key: the stored key stays.
    auto moved = save_provider_connection(s, kAccount, request("  https://a.example:443/v2  ", std::nullopt, id));
    ASSERT_TRUE(moved);
    // Surrounding spaces are trimmed, but the explicit port is stored as written. Normalising is
    // for comparing origins, not for the stored text.
    EXPECT_EQ(moved->endpoint, "https://a.example:443/v2");
    EXPECT_EQ(moved->revision, 2u);
    // Another host, port or scheme needs a key.
    for (std::string endpoint : {"https://b.example/v1", "https://a.example:8443/v1", "http://localhost/v1"})
        EXPECT_EQ(save_provider_connection(s, kAccount, request(endpoint, std::nullopt, id)).error(),
                  E::CredentialInvalid);
    // With a key in the request the same connection may move to another origin, and the new key
    // replaces the old one.
    ASSERT_TRUE(save_provider_connection(s, kAccount, request("https://b.example/v1", kSettingsKey + "-b", id)));
    auto inputs = load_catalog_connections(s, kAccount);
    ASSERT_TRUE(inputs);
    EXPECT_TRUE(inputs->keysByAlias.at("native-connection-" + id).equals(kSettingsKey + "-b"));
    EXPECT_EQ(inputs->connections.at(0).endpoint, "https://b.example/v1");

    // The request's own rules, before the store is read, in their order.
    auto r = request("");
    EXPECT_EQ(save_provider_connection(s, kAccount, r).error(), E::ConnectionInvalid);  // custom needs one
    r.presetKind = "openrouter";
    auto preset = save_provider_connection(s, kAccount, r);
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->endpoint, openrouter_api_base_url());
    EXPECT_EQ(save_provider_connection(s, kAccount, request("https://a.example", std::nullopt)).error(),
              E::CredentialInvalid);
    EXPECT_EQ(save_provider_connection(s, kAccount, request("https://a.example", "short")).error(),
              E::CredentialInvalid);
    // Seven characters are too few for an id, so the request is invalid. The eight character id
    // below is well formed and merely unknown, hence ConnectionNotFound.
    EXPECT_EQ(save_provider_connection(s, kAccount, request("https://a.example", kSettingsKey, "abcdefg")).error(),
              E::ConnectionInvalid);
    EXPECT_EQ(save_provider_connection(s, kAccount, request("https://a.example", kSettingsKey, "abcdefgh")).error(),
              E::ConnectionNotFound);
    // Four saves succeeded: the create, the move to /v2, the change of host and the preset.
    // Refused requests leave the revision alone.
    EXPECT_EQ(list_provider_connection_views(s, kAccount)->revision, 4u);
}

TEST(ProviderStore, ThirtyTwoConnectionsAndTombstones) {
    ProvidersFixture f;
    auto* s = f.store.get();
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(save_provider_connection(s, kAccount, request("https://a.example")).value().id);
    EXPECT_EQ(save_provider_connection(s, kAccount, request("https://a.example")).error(), E::ConnectionInvalid);
    // The limit of 32 applies to new connections, so an update still works when the list is full.
    EXPECT_TRUE(save_provider_connection(s, kAccount, request("https://a.example", std::nullopt, ids[5])));

    ASSERT_TRUE(remove_provider_connection(s, kAccount, ids[0]));
    EXPECT_EQ(remove_provider_connection(s, kAccount, ids[0]).error(), E::ConnectionNotFound);
    // Upper case breaks the id format, which is reported differently from the well-formed id above
    // that is no longer there.
    EXPECT_EQ(remove_provider_connection(s, kAccount, "UPPER-CASE").error(), E::ConnectionInvalid);
    auto document = load_provider_connections(s, kAccount).value();
    // 32 creations, one update and one removal make 34; the refused calls add nothing.
    EXPECT_EQ(document.revision, 34u);
    EXPECT_EQ(document.connections.size(), 31u);
    EXPECT_EQ(document.connections[0].id, ids[1]);
    // A removal takes the key out together with the connection. What stays is the alias, as a
    // tombstone that keeps it from being given out again.
    EXPECT_FALSE(document.secrets.contains(ids[0]));
    EXPECT_EQ(document.tombstonedAliases, std::vector<std::string>{"native-connection-" + ids[0]});
}

// The largest settings the store holds: connections of 200 model ids of 256 bytes, each with
// a 512-byte endpoint, go in until the record's 1 MiB of content is full (the 20th is
// refused), and the catalog's request they make (about 1.03 MB) is well within what the
// host reads.
TEST(ProviderStore, TheLargestSettingsTheStoreHolds) {
    ProvidersFixture f;
    auto* s = f.store.get();
    // The fixed part is 24 characters, so 488 quotes bring the endpoint to the 512 limit. Quotes
    // are the costly choice: JSON writes each as two bytes, which makes 1,000 bytes of this
    // endpoint.
    const std::string endpoint = "https://example.invalid/" + std::string(488, '"');
    ASSERT_TRUE(is_valid_provider_endpoint(endpoint));
    std::size_t held = 0;
    for (;; ++held) {
        auto r = request(endpoint);
        // The prefix, such as "07-123-", is 7 characters, and 249 more make 256, the longest id
        // allowed. The two numbers keep the ids distinct.
        for (std::size_t j = 0; j < 200; ++j) r.explicitModelIds.push_back(fmt::format("{:02}-{:03}-", held, j) + std::string(249, 'm'));
        auto saved = save_provider_connection(s, kAccount, r);
        if (!saved) {
            EXPECT_EQ(local_provider_error_code(saved.error()), "local_provider_settings_unavailable");
            break;
        }
        ASSERT_LT(held, 32u);
    }
    // An id takes 259 bytes with its quotes and comma, so 200 take 51,800, and the endpoint brings
    // a connection to at least 52,800. Twenty would need 1,056,000, more than the 1,048,576 of 1
    // MiB; nineteen need 1,003,200 and leave room for the other members.
    EXPECT_EQ(held, 19u);
    auto inputs = load_catalog_connections(s, kAccount);
    ASSERT_TRUE(inputs);
    const std::size_t size =
        provider_catalog_request("/" + std::string(4'094, '\x01'), inputs->connections).size();
    EXPECT_LT(size, 1'100'000u);
    std::cout << "[ size ] the largest catalog request stored settings make: " << size << " bytes\n";
}

// Every draw gives the same 16 bytes until told otherwise.
int g_collisions = 0;
// Stands in for the random source. While g_collisions is above zero, a draw is all 0xab and uses
// up one count; after that the first byte is 0xcd. With a count of 3, the fourth draw is the first
// to differ.
void fixed_bytes(uint8_t (&bytes)[16]) {
    std::fill(std::begin(bytes), std::end(bytes), uint8_t{0xab});
    if (g_collisions > 0) --g_collisions;
    else bytes[0] = 0xcd;
}

TEST(ProviderStore, IdDrawsAvoidTakenAndTombstonedAliases) {
    ProvidersFixture f;
    auto* s = f.store.get();
    g_collisions = 1'000;
    // The source is shared by the whole process, so it has to be put back with nullptr below, or
    // later tests would draw these fixed ids as well.
    test_hooks::set_connection_id_source(&fixed_bytes);
    auto first = save_provider_connection(s, kAccount, request("https://a.example"));
    ASSERT_TRUE(first);
    // 24 hex digits are 12 bytes, so 16 bytes are drawn and the id shows the first 12.
    EXPECT_EQ(first->id, "abababababababababababab");
    // Four collisions: no id.
    g_collisions = 4;
    // A save gives up after four taken draws. A fifth would have started with 0xcd and succeeded.
    EXPECT_EQ(save_provider_connection(s, kAccount, request("https://a.example")).error(), E::SettingsUnavailable);
    // Three, then a fresh draw.
    g_collisions = 3;
    auto second = save_provider_connection(s, kAccount, request("https://a.example"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "cdababababababababababab");
    // A removed connection's alias is never handed out again.
    ASSERT_TRUE(remove_provider_connection(s, kAccount, second->id));
    // From here all draws start with 0xcd. No live connection has that id any more, so only the
    // tombstone can cause the refusal.
    g_collisions = 0;
    EXPECT_EQ(save_provider_connection(s, kAccount, request("https://a.example")).error(), E::SettingsUnavailable);
    test_hooks::set_connection_id_source(nullptr);
    EXPECT_TRUE(save_provider_connection(s, kAccount, request("https://a.example")));
    EXPECT_EQ(load_provider_connections(s, kAccount)->revision, 4u);
}

TEST(ProviderStore, AFailedWriteLeavesTheDocumentAsItWas) {
    ProvidersFixture f;
    auto* s = f.store.get();
    // 200 ids of 256 bytes: about 52 KB a connection, so the store's 1 MiB limit refuses
    // the twenty-first.
    auto big = request("https://a.example");
    // Starting at 1000 keeps the number at four digits, so 252 letters make 256 bytes and the ids
    // differ.
    for (int i = 0; i < 200; ++i) big.explicitModelIds.push_back(std::to_string(1000 + i) + std::string(252, 'm'));
    int saved = 0;
    // Starts as an error to give the loop something to assign to. When a save is refused, the loop
    // ends with that refusal in `last`.
    ProviderResult<ProviderConnectionView> last = base::fail(E::SettingsUnavailable);
    while (saved < 32 && (last = save_provider_connection(s, kAccount, big))) ++saved;
    // Makes sure that a refusal ended the loop and not the count of 32; otherwise `last` would
    // hold a success and have no error to read.
    ASSERT_LT(saved, 32);
    EXPECT_EQ(last.error(), E::SettingsUnavailable);
    auto document = load_provider_connections(s, kAccount).value();
    // Each successful save raises the revision by one, so equal numbers show that the refused save
    // changed neither the revision nor the list.
    EXPECT_EQ(document.revision, static_cast<uint64_t>(saved));
    EXPECT_EQ(document.connections.size(), static_cast<size_t>(saved));
}

TEST(ProviderStore, KeysNeverReachTheDiskInTheClear) {
    ProvidersFixture f;
    ASSERT_TRUE(save_openrouter_key(f.store.get(), kAccount, kSettingsKey + "-legacy"));
    // This save first imports the legacy key, so the document ends up with two connections and
    // both keys.
    ASSERT_TRUE(save_provider_connection(f.store.get(), kAccount, request("https://a.example", kSettingsKey + "-conn")));
    // Saved again because the import removed the first record. Now a legacy record and a document
    // with secrets are both on disk for the scan.
    ASSERT_TRUE(save_openrouter_key(f.store.get(), kAccount, kSettingsKey + "-legacy"));
    auto views = list_provider_connection_views(f.store.get(), kAccount).value();
    ASSERT_EQ(views.connections.size(), 2u);
    // Walks the whole state folder and not just known record files, so a temporary or leftover
    // file holding a key would be found too.
    for (const auto& entry : fs::recursive_directory_iterator(f.stateRoot)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The keys saved above all begin with kSettingsKey, so one search covers them whatever
        // their suffix.
        EXPECT_EQ(bytes.find(kSettingsKey), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("c2stdGVzd"), std::string::npos) << entry.path();  // its base64
    }
}

TEST(ProviderStore, DefaultRoute) {
    ProvidersFixture f;
    auto* s = f.store.get();
    // No stored route is a success with an empty optional, as with the legacy key.
    EXPECT_FALSE(load_default_route(s, kAccount).value());
    EXPECT_EQ(save_default_route(s, kAccount, "vorlan-inference/x").error(), E::ModelUnavailable);
    ASSERT_TRUE(save_default_route(s, kAccount, "openrouter/a/b:c"));
    EXPECT_EQ(load_default_route(s, kAccount).value(), "openrouter/a/b:c");
    // Written around save_default_route, which checks routes. Loading checks again, so a bad
    // stored route is an error and not treated as if none were set.
    put_raw(*f.store, provider_store_key(kDefaultRoutePrefix, kAccount), "Not/A-route");
    EXPECT_EQ(load_default_route(s, kAccount).error(), E::SettingsUnavailable);
    EXPECT_EQ(load_default_route(nullptr, kAccount).error(), E::SettingsUnavailable);
}

}  // namespace
