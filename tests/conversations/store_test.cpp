// The conversation store over a real record store: keys, references, the catalog, persist
// and load, and the acceptance binding with its archive, counting exactly which writes happen.
#include <gtest/gtest.h>

#include <set>

#include "conversation_fixture.hpp"
#include "zorva/base/validators.hpp"

namespace {

using namespace conversations_test;
using storage::LocalStoreError;

TEST(ConversationKeys, FramedDigestsAndLengths) {
    // Pinned digests guard the stored keys: if the framing or the order of the parts changed,
    // records already written would no longer be found under the keys computed for them. Empty
    // parts have a digest as well.
    EXPECT_EQ(conversation_key_digest("acct-1", "dev-1", "plan-chat-1"),
              "ea724d6f889b062247c160db5a642c0bf00b98f84ca861da11011d36f46c3d29");
    EXPECT_EQ(conversation_key_digest("", "", ""), "9d908ecfb6b256def8b49a7c504e6c889c4b0e41fe6ce3e01863dd7b61a20aa0");
    // Joined without framing, both sides would hash abcx, and two accounts could share one record.
    // The catalog pair differs the same way between its third and fourth part: cd then e against c
    // then de.
    EXPECT_NE(conversation_key_digest("ab", "c", "x"), conversation_key_digest("a", "bc", "x"));
    EXPECT_NE(catalog_key("a", "b", "cd", "e"), catalog_key("a", "b", "c", "de"));
    EXPECT_EQ(conversation_record_key("a", "d", "c").size(), 85u);
    // 93 is the 29 characters of the prefix product-conversation-binding: plus 64 hex digits of
    // digest.
    EXPECT_EQ(binding_key("a", "d", "c").size(), 93u);
    EXPECT_EQ(catalog_key("a", "d", "p", "h").size(), 93u);
    EXPECT_EQ(binding_archive_key("a", "d", "c", std::string(128, 'r')).size(), 230u);
    const std::string binding = binding_key("a", "d", "c");
    // Selection goes by the prefix up to and including the colon, and keeps the input order. What
    // follows the prefix is not looked at, so the bare prefix and a tail of x are selected too;
    // archive and conversation keys are not.
    EXPECT_EQ(select_binding_keys({binding_archive_key("a", "d", "c", "r"), "product-conversation-binding:", binding,
                                   "product-conversation-bindin", conversation_record_key("a", "d", "c"),
                                   "product-conversation-binding:x"}),
              (std::vector<std::string>{"product-conversation-binding:", binding, "product-conversation-binding:x"}));
}

TEST(ConversationKeys, References) {
    std::string accents;
    for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";  // 128 bytes, 64 characters
    for (const std::string& ok : {std::string("a"), std::string(128, 'a'), accents, std::string("a b")})
        EXPECT_TRUE(validate_store_ref(ok)) << ok;
    // The limit is 128 bytes, not characters, so one more letter is too much at only 65
    // characters.
    EXPECT_FALSE(validate_store_ref(accents + "a"));
    // White space at either end is refused, the three-byte ideographic space included, and so are
    // control characters inside, such as 0x7f, U+0085 and a newline; a plain inner space is fine.
    // 0xff is no UTF-8. The literals are split before b because a hex escape would take the letter
    // as another digit.
    for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string(" a"), std::string("a\t"),
                                   std::string("a\xe3\x80\x80"), std::string("a\x7f" "b"), std::string("a\xc2\x85" "b"),
                                   std::string("\xff"), std::string("a\nb")})
        EXPECT_FALSE(validate_store_ref(bad)) << bad;
    EXPECT_TRUE(is_digest_text(digest('a')));
    EXPECT_FALSE(is_digest_text(digest('A')));
    EXPECT_FALSE(is_digest_text("sha256:" + std::string(63, 'a')));
}

TEST(ConversationCatalog, EmptyLoadThenEightCreationsThenRefusal) {
    StoreFixture f;
    CatalogRequest request{"pws_1", "repo_1"};
    auto empty = load_conversation_catalog(f.store, kAccount, kDevice, request);
    ASSERT_TRUE(empty);
    // With nothing stored, load answers with an empty catalog at revision 0 instead of an error,
    // and does not write it.
    EXPECT_EQ(*empty, (Catalog{std::string(kCatalogContract), "pws_1", "repo_1", 0, {}}));
    EXPECT_EQ(f.store.writes(), 0u);
    EXPECT_EQ(create_catalog_conversation(f.store, kAccount, kDevice, request, 0).error(), ConversationError::Invalid);
    EXPECT_EQ(f.store.writes(), 0u);

    std::set<std::string> refs;
    for (int i = 1; i <= 8; ++i) {
        auto catalog = create_catalog_conversation(f.store, kAccount, kDevice, request, 1000 + i);
        ASSERT_TRUE(catalog) << i;
        EXPECT_EQ(catalog->revision, uint64_t(i));
        const CatalogEntry& entry = catalog->conversations.back();
        // Titles start at 2: the first entry is Chat 2 and the eighth Chat 9. The catalog revision
        // counts creations, so here it equals the number of entries.
        EXPECT_EQ(entry.title, "Chat " + std::to_string(i + 1));
        EXPECT_EQ(entry.createdAt, 1000 + i);
        EXPECT_TRUE(base::is_prefixed_hex_id(entry.conversationRef, "plan-chat-")) << entry.conversationRef;
        refs.insert(entry.conversationRef);
    }
    EXPECT_EQ(refs.size(), 8u);
    // Eight conversations are the limit for one catalog. The ninth creation is refused and, as the
    // reads below show, leaves the stored catalog as it was.
    EXPECT_EQ(create_catalog_conversation(f.store, kAccount, kDevice, request, 2000).error(), ConversationError::Invalid);
    auto stored = storage::local_store_read(*f.local, "account", catalog_key(kAccount, kDevice, "pws_1", "repo_1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->revision, 8u);
    // The time is that of the last creation: 1000 + 8 = 1008 ms after the epoch.
    EXPECT_EQ(stored->updatedAt, "1970-01-01T00:00:01.008Z");
    EXPECT_EQ(load_conversation_catalog(f.store, kAccount, kDevice, request)->conversations.size(), 8u);
    // Another repository's request is refused before the store is read.
    EXPECT_EQ(load_conversation_catalog(f.store, kAccount, kDevice, {std::string(129, 'p'), "repo_1"}).error(),
              ConversationError::Invalid);
}

TEST(ConversationCatalog, StoredCatalogsThatDoNotFit) {
    StoreFixture f;
    // Writes straight to the local store, past the checks of create_catalog_conversation, so that
    // load meets catalogs creation would not make. The record revision is 2 for the first put and
    // 3 for the second.
    auto put = [&](const Catalog& catalog) {
        std::string bytes = serialize_conversation_catalog(catalog);
        ASSERT_TRUE(storage::local_store_write(
            *f.local, storage::make_store_record("account", catalog_key(kAccount, kDevice, "pws_1", "repo_1"),
                                                 {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                                 catalog.revision + 1)));
    };
    // The key is for repo_1 but the content names repo_2: a readable catalog under the wrong key
    // is Changed, not Invalid.
    Catalog foreign{std::string(kCatalogContract), "pws_1", "repo_2", 1, {{"plan-chat-1", "Chat 2", 5}}};
    put(foreign);
    EXPECT_EQ(load_conversation_catalog(f.store, kAccount, kDevice, {"pws_1", "repo_1"}).error(),
              ConversationError::Changed);
    // Creation would give a first entry the title Chat 2 and revision 1. This catalog has Chat 3
    // at revision 2 with a single entry, so it contradicts itself and is Invalid.
    Catalog disordered{std::string(kCatalogContract), "pws_1", "repo_1", 2, {{"plan-chat-1", "Chat 3", 5}}};
    put(disordered);
    EXPECT_EQ(load_conversation_catalog(f.store, kAccount, kDevice, {"pws_1", "repo_1"}).error(),
              ConversationError::Invalid);
}

// ---- Persist and load ----------------------------------------------------------------------

TEST(ConversationPersist, Table) {
    StoreFixture f;
    support::StateDocBuilder doc;
    doc.cursor = 3;
    ConversationRecord first = record_of(doc, 5);
    ASSERT_TRUE(persist_conversation_record(f.store, kAccount, kDevice, first));
    // The store record carries the conversation's own revision, 5, and does not start at 1 for a
    // first write.
    EXPECT_EQ(storage::local_store_read(*f.local, "account", conversation_record_key(kAccount, kDevice, kConversation))
                  ->revision,
              5u);
    const uint64_t after_first = f.store.writes();

    struct Case {
        std::string name;
        std::function<void(ConversationRecord&)> change;
        std::optional<ConversationError> error;  // none: accepted
        // Counts attempts, not successes: a write that the store itself refuses still counts as
        // one.
        bool writes;
    };
    // Each case changes a copy of first (revision 5, cursor 3) while the store still holds it.
    // Only the last case is stored, at revision 6, so it must stay last: after it, the others that
    // use 6 could fail for their revision and not for the reason they name. An exact repetition is
    // accepted without a write, so a caller may send the same record twice. Changed marks a
    // conflict with the stored record, Invalid a record wrong in itself.
    const Case cases[] = {
        {"exact repetition", [](auto&) {}, std::nullopt, false},
        {"same revision, new time", [](auto& r) { r.updatedAt = "2026-01-01T00:00:01.000Z"; }, ConversationError::Changed,
         false},
        {"lower revision", [](auto& r) { r.revision = 4; }, ConversationError::Changed, false},
        {"higher revision, cursor moved back",
         [](auto& r) {
             r.revision = 6;
             r.sourceCursor = 2;
         },
         ConversationError::Changed, false},
        {"higher revision, another repository",
         [](auto& r) {
             r.revision = 6;
             r.repositoryHandleId = "repo_2";
         },
         ConversationError::Changed, false},
        {"state hash off by one digit",
         [](auto& r) {
             r.revision = 6;
             // Picks a digit other than the present one, so the hash is sure to differ.
             r.stateContentHash.back() = r.stateContentHash.back() == '0' ? '1' : '0';
         },
         ConversationError::Invalid, false},
        {"upper-case hash of the same value",
         [](auto& r) {
             r.revision = 6;
             for (char& c : r.stateContentHash) c = static_cast<char>(std::toupper(c));
             // toupper also turned the sha256: prefix to capitals; putting its seven characters
             // back leaves the hex digits as the only fault.
             r.stateContentHash.replace(0, 7, "sha256:");
         },
         ConversationError::Invalid, false},
        {"malformed base64", [](auto& r) { r.revision = 6; r.stateCiphertextBase64 += "="; }, ConversationError::Invalid,
         false},
        {"revision 0", [](auto& r) { r.revision = 0; }, ConversationError::Invalid, false},
        {"cursor 0", [](auto& r) { r.revision = 6; r.sourceCursor = 0; }, ConversationError::Invalid, false},
        {"time that is not RFC 3339",
         [](auto& r) {
             r.revision = 6;
             // Persist's own checks let this time through; the store refuses the record once the
             // write is attempted.
             r.updatedAt = "yesterday";
         },
         from_store_error(LocalStoreError::InvalidRecord), true},
        {"higher revision, same cursor", [](auto& r) { r.revision = 6; }, std::nullopt, true},
    };
    for (const Case& c : cases) {
        ConversationRecord next = first;
        c.change(next);
        const uint64_t before = f.store.writes();
        auto persisted = persist_conversation_record(f.store, kAccount, kDevice, next);
        if (c.error) EXPECT_EQ(persisted.error(), *c.error) << c.name;
        else EXPECT_TRUE(persisted) << c.name;
        EXPECT_EQ(f.store.writes() - before, c.writes ? 1u : 0u) << c.name;
    }
    EXPECT_GT(f.store.writes(), after_first);
    EXPECT_EQ(load_conversation_record(f.store, kAccount, kDevice, kConversation)->revision, 6u);
}

TEST(ConversationPersist, OpaqueStatesAndForeignRecords) {
    StoreFixture f;
    ConversationRecord opaque = record_of(support::StateDocBuilder());
    // Persist does not read the state: base64 and hash must fit, but the bytes need not be JSON.
    // They are parsed when a bind asks for an older cursor, and a state that is no JSON is refused
    // then.
    opaque.stateCiphertextBase64 = support::StateDocBuilder::of_text("not json \x01");
    opaque.stateContentHash = support::StateDocBuilder::content_hash("not json \x01");
    ASSERT_TRUE(persist_conversation_record(f.store, kAccount, kDevice, opaque));
    EXPECT_EQ(load_conversation_record(f.store, kAccount, kDevice, kConversation).value(), opaque);
    // Unlike a catalog, a conversation that was not stored is an error, passed on from the store.
    EXPECT_EQ(load_conversation_record(f.store, kAccount, kDevice, "plan-chat-2").error(),
              from_store_error(LocalStoreError::RecordNotFound));
    // A record lying under another conversation's key.
    std::string bytes = serialize_conversation_record(opaque);
    ASSERT_TRUE(storage::local_store_write(
        *f.local, storage::make_store_record("account", conversation_record_key(kAccount, kDevice, "plan-chat-2"),
                                             {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 1)));
    EXPECT_EQ(load_conversation_record(f.store, kAccount, kDevice, "plan-chat-2").error(), ConversationError::Changed);
}

// ---- Acceptance binding --------------------------------------------------------------------

struct BindFixture : StoreFixture {
    support::StateDocBuilder doc;
    ConversationRecord record;
    BindFixture() {
        doc.drafts.push_back({});
        record = record_of(doc);
        // gtest does not allow ASSERT in a constructor, so a failed persist is recorded and the
        // test goes on. The StoreFixture base is built before this body runs, so store is ready to
        // use.
        EXPECT_TRUE(persist_conversation_record(store, kAccount, kDevice, record));
    }
    ConversationResult<AcceptanceBinding> bind(const BindRequest& request) {
        return bind_conversation_acceptance(store, kAccount, kDevice, request);
    }
    // Reads the local store directly, so the tests see what was really stored and not what the
    // bind reported. None means any failed read, not only a missing record.
    std::optional<uint64_t> revision_at(const std::string& key) {
        auto read = storage::local_store_read(*local, "account", key);
        return read ? std::optional(read->revision) : std::nullopt;
    }
};

TEST(AcceptanceBind, DecisionTable) {
    BindFixture f;
    const std::string current = binding_key(kAccount, kDevice, kConversation);
    auto archive = [&](std::string_view revision) {
        return binding_archive_key(kAccount, kDevice, kConversation, revision);
    };
    BindRequest first = bind_request_for(f.record);

    BindRequest expecting = first;
    // With no current binding there is nothing to replace, so naming a previous revision is a
    // conflict, found before the archive entry is written.
    expecting.expectedPreviousAcceptedRevisionId = "rev_0";
    uint64_t writes = f.store.writes();
    EXPECT_EQ(f.bind(expecting).error(), ConversationError::AcceptanceConflict);
    EXPECT_EQ(f.store.writes(), writes);

    // First bind: the archive entry, then the current binding, both at revision 1.
    auto bound = f.bind(first);
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, first.binding());
    EXPECT_EQ(f.store.writes() - writes, 2u);
    EXPECT_EQ(f.revision_at(archive("rev_1")), 1u);
    EXPECT_EQ(f.revision_at(current), 1u);
    writes = f.store.writes();
    EXPECT_TRUE(f.bind(first));  // the same again: nothing written
    EXPECT_EQ(f.store.writes(), writes);

    BindRequest second = bind_request_for(f.record, "rev_2", "pws_2");
    second.expectedPreviousAcceptedRevisionId = "rev_1";
    struct Refused {
        std::string name;
        std::function<void(BindRequest&)> change;
        ConversationError error;
    };
    // Every row starts from second, which would be accepted, and breaks it. AcceptanceConflict
    // means the request disagrees with the current binding or an archive entry, Changed that it
    // does not fit the stored conversation record, Invalid that it is wrong in itself. None of
    // them may write, so a refused acceptance leaves no archive entry.
    const Refused refused[] = {
        {"no expected previous", [](auto& r) { r.expectedPreviousAcceptedRevisionId.reset(); },
         ConversationError::AcceptanceConflict},
        {"wrong expected previous", [](auto& r) { r.expectedPreviousAcceptedRevisionId = "rev_9"; },
         ConversationError::AcceptanceConflict},
        {"same plan workspace", [](auto& r) { r.planWorkspaceId = "pws_1"; }, ConversationError::AcceptanceConflict},
        {"another repository",
         [](auto& r) {
             r.repositoryHandleId = "repo_2";
             // The placement moves with the repository, since a placement naming another one is
             // Invalid. This way the comparison with the stored record is what refuses.
             r.placement = local_placement("dev-1", "repo_2");
         },
         ConversationError::Changed},
        {"cursor above the stored one", [](auto& r) { r.sourceCursor = 2; }, ConversationError::Changed},
        {"another state hash", [](auto& r) { r.conversationStateContentHash = digest('f'); }, ConversationError::Changed},
        {"expected previous empty", [](auto& r) { r.expectedPreviousAcceptedRevisionId = ""; },
         ConversationError::Invalid},
        {"runtime release off by a byte",
         [](auto& r) { std::get<LocalPlacement>(r.placement.variant).localRuntimeReleaseId += " "; },
         ConversationError::Invalid},
        {"placement repository differs", [](auto& r) { r.placement = local_placement("dev-1", "repo_9"); },
         ConversationError::Invalid},
        {"revision archived with other content",
         [](auto& r) {
             r.acceptedRevisionId = "rev_1";
             r.acceptedAt = "2026-01-03T00:00:00.000Z";
         },
         ConversationError::AcceptanceConflict},
    };
    for (const Refused& c : refused) {
        BindRequest request = second;
        c.change(request);
        EXPECT_EQ(f.bind(request).error(), c.error) << c.name;
        EXPECT_EQ(f.store.writes(), writes) << c.name;
    }

    // The replacement: the old binding's archive entry already stands, so two writes.
    ASSERT_TRUE(f.bind(second));
    EXPECT_EQ(f.store.writes() - writes, 2u);
    EXPECT_EQ(f.revision_at(archive("rev_2")), 1u);
    // The current binding is overwritten under one key and its revision rises by one for each
    // replacement, while each archive entry stays at 1 under a key of its own.
    EXPECT_EQ(f.revision_at(current), 2u);
    EXPECT_EQ(f.revision_at(archive("rev_1")), 1u);
    EXPECT_EQ(load_acceptance_binding(f.store, kAccount, kDevice, kConversation).value(), second.binding());
    EXPECT_EQ(load_acceptance_binding(f.store, kAccount, kDevice, "plan-chat-2").error(),
              from_store_error(LocalStoreError::RecordNotFound));

    // A managed-cloud placement with two references is valid.
    BindRequest cloud = bind_request_for(f.record, "rev_3", "pws_3");
    cloud.expectedPreviousAcceptedRevisionId = "rev_2";
    cloud.placement = {ManagedCloudPlacement{"mwb_1", "rpr_1"}};
    EXPECT_TRUE(f.bind(cloud));
    EXPECT_EQ(f.revision_at(current), 3u);
}

TEST(AcceptanceBind, InterruptedBindCompletesOnRepeat) {
    BindFixture f;
    BindRequest first = bind_request_for(f.record);
    // The count starts at this call: the fixture's earlier persist takes no place in it, and the
    // archive entry is write 1.
    f.store.fail_write(2, LocalStoreError::Unavailable);  // the current binding's write
    EXPECT_EQ(f.bind(first).error(), from_store_error(LocalStoreError::Unavailable));
    // Because the archive entry is written first, an interruption leaves something a repeat can
    // complete. In the other order a current binding could stand without its archive entry.
    EXPECT_TRUE(f.revision_at(binding_archive_key(kAccount, kDevice, kConversation, "rev_1")));
    EXPECT_FALSE(f.revision_at(binding_key(kAccount, kDevice, kConversation)));
    const uint64_t writes = f.store.writes();
    // Another request for the revision that was archived is refused: the archive entry is
    // written once, and the current binding may never say otherwise.
    for (BindRequest other : {bind_request_for(f.record, "rev_1", "pws_9"), first}) {
        // The first variant already differs by its plan workspace; the second is a copy of first
        // and gets another time here, so neither equals the archived entry.
        if (other.planWorkspaceId == first.planWorkspaceId) other.acceptedAt = "2026-01-03T00:00:00.000Z";
        EXPECT_EQ(f.bind(other).error(), ConversationError::AcceptanceConflict) << other.planWorkspaceId;
        EXPECT_EQ(f.store.writes(), writes);
        EXPECT_FALSE(f.revision_at(binding_key(kAccount, kDevice, kConversation)));
    }
    ASSERT_TRUE(f.bind(first));
    EXPECT_EQ(f.store.writes() - writes, 1u);  // only the current binding
    EXPECT_EQ(f.revision_at(binding_key(kAccount, kDevice, kConversation)), 1u);
}

// A current binding that its own archive entry contradicts is never replaced: the replacing
// bind is a conflict, writes nothing, and the archive entry keeps what it held.
TEST(AcceptanceBind, ACurrentBindingItsArchiveContradictsIsNotReplaced) {
    BindFixture f;
    BindRequest first = bind_request_for(f.record);
    ASSERT_TRUE(f.bind(first));
    AcceptanceBinding archived = first.binding();
    archived.contractVersion = std::string(kBindingContract);
    archived.acceptedAt = "2026-01-03T00:00:00.000Z";
    const std::string archive_key = binding_archive_key(kAccount, kDevice, kConversation, "rev_1");
    const std::string bytes = serialize_acceptance_binding(archived);
    // Written past the bind at revision 2, so the archive entry for rev_1 now gives another time
    // than the current binding does.
    ASSERT_TRUE(storage::local_store_write(
        *f.local, storage::make_store_record("account", archive_key,
                                             {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 2)));
    auto before = storage::local_store_read(*f.local, "account", archive_key);
    ASSERT_TRUE(before);

    BindRequest second = bind_request_for(f.record, "rev_2", "pws_2");
    second.expectedPreviousAcceptedRevisionId = "rev_1";
    const uint64_t writes = f.store.writes();
    EXPECT_EQ(f.bind(second).error(), ConversationError::AcceptanceConflict);
    EXPECT_EQ(f.store.writes(), writes);
    auto after = storage::local_store_read(*f.local, "account", archive_key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->revision, before->revision);
    EXPECT_EQ(after->contentHash, before->contentHash);
    // The old archive entry has to be compared before the new one is written; otherwise the
    // refused bind would leave an entry for rev_2 behind.
    EXPECT_FALSE(f.revision_at(binding_archive_key(kAccount, kDevice, kConversation, "rev_2")));
    EXPECT_EQ(f.revision_at(binding_key(kAccount, kDevice, kConversation)), 1u);
    EXPECT_EQ(load_acceptance_binding(f.store, kAccount, kDevice, kConversation).value(), first.binding());
}

TEST(AcceptanceBind, StaleCursorNeedsExactlyOneDraftWithItsEvidence) {
    const std::string sorted = R"({"a":{"x":1.50,"y":[true]},"b":"\t"})";
    const std::string fingerprint = support::StateDocBuilder::fingerprint(sorted);
    struct Case {
        std::string name;
        std::function<void(support::StateDocBuilder&, BindRequest&)> change;
        std::optional<ConversationError> error;
    };
    // The stored cursor is 5 and the request asks for 2, so the bind must look into the state for
    // the draft. Two matching drafts are as bad as none, since neither can be chosen. A state that
    // cannot be read is Invalid; one that reads but does not support the request is Changed.
    const Case cases[] = {
        {"one draft at the cursor", [](auto&, auto&) {}, std::nullopt},
        {"two alike", [](auto& d, auto&) { d.drafts.push_back(d.drafts[0]); }, ConversationError::Changed},
        {"none at the cursor", [](auto& d, auto&) { d.drafts[0].sourceCursor = 3; }, ConversationError::Changed},
        {"another evidence", [](auto& d, auto&) { d.drafts[0].evidence = R"({"a":1})"; }, ConversationError::Changed},
        {"state cursor behind the record", [](auto& d, auto&) { d.extraMembers = ""; d.cursor = 4; },
         ConversationError::Changed},
        {"state that is no JSON", [](auto& d, auto&) { d.extraMembers = R"(,)"; }, ConversationError::Invalid},
        {"positional state", [](auto& d, auto&) { d.positional = true; }, ConversationError::Invalid},
    };
    for (const Case& c : cases) {
        BindFixture f;
        support::StateDocBuilder doc;
        doc.cursor = 5;
        // Members unsorted and white space in the stored text; the fingerprint is over the sorted text.
        doc.drafts.push_back({.sourceCursor = 2, .evidence = R"({ "b":"\t", "a":{"y":[true],"x":1.50} })"});
        // This draft has the same cursor but another fingerprint, so it must not count as a second
        // match: the cursor alone does not identify a draft.
        doc.drafts.push_back({.attachmentId = "att-2", .sourceCursor = 2, .draftFingerprint = digest('9')});
        BindRequest request;
        c.change(doc, request);
        // Revision 2 is needed to replace the record the fixture stored, since persist takes new
        // content only under a higher revision.
        ConversationRecord record = record_of(doc, 2, fingerprint);
        // Set apart from the state's own cursor, so the case whose state says 4 is still stored;
        // persist does not compare the two.
        record.sourceCursor = 5;
        ASSERT_TRUE(persist_conversation_record(f.store, kAccount, kDevice, record)) << c.name;
        request = bind_request_for(record);
        request.sourceCursor = 2;
        auto bound = f.bind(request);
        if (c.error) EXPECT_EQ(bound.error(), *c.error) << c.name;
        else EXPECT_TRUE(bound) << c.name;
    }
}

TEST(AcceptanceBindings, ListingKeepsTheAccountsOwnAndFailsClosed) {
    BindFixture f;
    EXPECT_TRUE(list_acceptance_bindings(f.store, kAccount, kDevice, 4096)->empty());
    ASSERT_TRUE(f.bind(bind_request_for(f.record)));
    // Another device's binding, and a binding lying under a foreign key.
    ASSERT_TRUE(persist_conversation_record(f.store, kAccount, "dev-2", f.record));
    // The conversation reference is the same on both devices, but the device is part of the key,
    // so this is a first acceptance there.
    ASSERT_TRUE(bind_conversation_acceptance(f.store, kAccount, "dev-2", bind_request_for(f.record)));
    auto listed = list_acceptance_bindings(f.store, kAccount, kDevice, 4096);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).acceptedRevisionId, "rev_1");
    // The bound counts every selected key, the other device's included.
    EXPECT_EQ(list_acceptance_bindings(f.store, kAccount, kDevice, 2)->size(), 1u);
    // Two keys over a bound of 1 fail the call, even though only one binding would be listed; a
    // cut list could be mistaken for a complete one.
    EXPECT_EQ(list_acceptance_bindings(f.store, kAccount, kDevice, 1).error(), ConversationError::Invalid);

    // One undecodable binding of any account fails the whole listing.
    const std::string junk = "{}";
    ASSERT_TRUE(storage::local_store_write(
        *f.local, storage::make_store_record("account", binding_key("acct-9", "dev-9", "c"),
                                             {reinterpret_cast<const uint8_t*>(junk.data()), junk.size()}, 1)));
    EXPECT_EQ(list_acceptance_bindings(f.store, kAccount, kDevice, 4096).error(), ConversationError::Invalid);
}

}  // namespace
