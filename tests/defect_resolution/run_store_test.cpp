// The front end's run document kept in the record store: save, load and clear through their
// commands, over the real store and repository mappings.
#include <gtest/gtest.h>

#include "defect_resolution/command_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/defect_resolution/run_store.hpp"

namespace {

using namespace defect_test;

// A successful save or clear gives the JSON text null, and so does a load that finds nothing. The
// mark keeps a rejection apart from these.
std::string saved_text(const dr::Reply& reply) { return reply ? *reply : "rejected: " + reply.error(); }

struct Runs : CommandWorld {
    support::TempDir other_dir;
    std::string other_handle;  // a second repository of the same account and device
    // gtest's ASSERT macros can't be used in a constructor, so a failed mapping just leaves
    // other_handle empty, and the test that needs it checks for that first.
    Runs() {
        git(other_dir.path(), {"init", "-q", "."});
        auto mapped = repositories::save_repository_mapping(*broker.local, {"acct-1", "device-1"}, other_dir.path());
        if (mapped) other_handle = mapped->repositoryHandleId;
    }
    // A default argument can't name a non-static member, so an empty h stands for the world's own
    // handle. An empty handle therefore can't be sent through these helpers.
    dr::Reply save(std::string run, std::string h = "", std::string project = "proj-1") {
        return run_on(dr::save_resolution_run_command(context(), std::move(project), h.empty() ? handle : h, std::move(run)));
    }
    dr::Reply load(std::string h = "", std::string project = "proj-1") {
        return run_on(dr::load_resolution_run_command(context(), std::move(project), h.empty() ? handle : h));
    }
    dr::Reply clear(std::string h = "", std::string project = "proj-1") {
        return run_on(dr::clear_resolution_run_command(context(), std::move(project), h.empty() ? handle : h));
    }
    // In save() the parameter named run hides the inherited run(), so the helpers reach it through
    // this function.
    dr::Reply run_on(boost::asio::awaitable<dr::Reply> task) { return run(std::move(task)); }
    std::string key(const std::string& project = "proj-1") const {
        return dr::resolution_run_key("acct-1", "device-1", project);
    }
    // Reads the store directly, past the commands, and for proj-1 alone. No value means that
    // nothing is stored, which is different from revision 0, the first write.
    std::optional<std::uint64_t> revision() {
        auto read = records.read(dr::kStoreNamespace, key());
        return read ? std::optional(read->revision) : std::nullopt;
    }
};

TEST(ResolutionRun, KeyIsEightyNineBytesOfTheSlotNotTheHandle) {
    const std::string key = dr::resolution_run_key("acct-1", "device-1", "proj-1");
    // The prefix has 25 characters and a SHA-256 digest has 64 hex digits, which makes 89 whatever
    // the length of the parts.
    EXPECT_EQ(key.size(), 89u);
    EXPECT_TRUE(key.starts_with("defect-resolution-run:v1:"));
    // The digest of the domain, a zero byte and the three length-prefixed parts.
    std::string bytes = "vorlan-zorva-defect-resolution-run.v1";
    bytes.push_back('\0');
    // A length is written as 8 bytes with the highest first. "acct-1" has 6 characters, so it
    // gives seven zero bytes, then 6, then the text. Filling just the last byte works for parts
    // shorter than 256 bytes.
    for (std::string part : {"acct-1", "device-1", "proj-1"}) {
        bytes += std::string(7, '\0');
        bytes.push_back(static_cast<char>(part.size()));
        bytes += part;
    }
    EXPECT_EQ(key.substr(25), base::digest_hex(base::sha256(bytes)));
    // Parts are length-prefixed: moving a byte from one to the next is another slot.
    EXPECT_NE(dr::resolution_run_key("acct-1", "device-1", "proj-1"), dr::resolution_run_key("acct-1", "device-", "1proj-1"));
}

TEST(ResolutionRun, DocumentRows) {
    Runs w;
    const std::string invalid = "rejected: defect_resolution_invalid_request";
    // The document must be one JSON object and nothing more: other values, unfinished text and
    // anything after the closing brace are refused.
    for (std::string bad : {"[]", "null", R"("a quoted string")", "", "{", "{} {}", "1", "{\"a\":1} x"})
        EXPECT_EQ(saved_text(w.save(bad)), invalid) << bad;
    EXPECT_FALSE(w.revision());

    EXPECT_EQ(saved_text(w.load()), "null");
    EXPECT_EQ(saved_text(w.save("{}")), "null");
    EXPECT_EQ(w.revision(), 0u);
    // The document comes back as a JSON string holding its text, not as an object, so a caller has
    // to parse twice.
    EXPECT_EQ(saved_text(w.load()), R"("{}")");

    // Exactly the cap, as an object: kept byte for byte; one more byte: refused.
    const std::string prefix = R"({"pad":")", suffix = R"("})";
    // The prefix takes 8 bytes and the suffix 2, which leaves 786,422 for the padding.
    const std::string at_cap = prefix + std::string(dr::kMaxRunBytes - prefix.size() - suffix.size(), 'p') + suffix;
    ASSERT_EQ(at_cap.size(), 786'432u);
    EXPECT_EQ(saved_text(w.save(at_cap)), "null");
    EXPECT_EQ(w.revision(), 1u);
    EXPECT_EQ(saved_text(w.load()), base::json::write(base::json::Value(at_cap)));
    EXPECT_EQ(saved_text(w.save(prefix + std::string(dr::kMaxRunBytes - prefix.size() - suffix.size() + 1, 'p') + suffix)), invalid);
    EXPECT_EQ(w.revision(), 1u);

    // Opaque inside: text that needs escaping, repeated names and deep nesting come back as sent.
    const std::string odd = "{\"a\":\"\\u0000 \xC3\xA9 \\\"\",\"a\":2,\"deep\":" + std::string(300, '[') + std::string(300, ']') + "}";
    EXPECT_EQ(saved_text(w.save(odd)), "null");
    auto loaded = base::json::parse(saved_text(w.load()));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->as_string(), odd);
}

TEST(ResolutionRun, HandlesRevisionsAndClear) {
    Runs w;
    ASSERT_FALSE(w.other_handle.empty());
    EXPECT_EQ(saved_text(w.clear()), "null");  // nothing stored
    EXPECT_EQ(saved_text(w.save(R"({"step":"A"})")), "null");
    EXPECT_EQ(saved_text(w.load(w.other_handle)), "null");  // saved under A, asked with B
    EXPECT_EQ(saved_text(w.load()), R"("{\"step\":\"A\"}")");
    EXPECT_EQ(saved_text(w.save(R"({"step":"B"})", w.other_handle)), "null");  // replaces A's
    // The handle isn't part of the key, so both repositories share the slot. Saving under the
    // second is the slot's second write, and the first one's document is gone.
    EXPECT_EQ(w.revision(), 1u);
    EXPECT_EQ(saved_text(w.load()), "null");
    EXPECT_EQ(saved_text(w.load(w.other_handle)), R"("{\"step\":\"B\"}")");
    EXPECT_EQ(saved_text(w.clear()), "null");  // under A, removes B's
    EXPECT_FALSE(w.revision());
    EXPECT_EQ(saved_text(w.load(w.other_handle)), "null");
    EXPECT_EQ(saved_text(w.save("{}")), "null");
    EXPECT_EQ(w.revision(), 0u);  // a slot cleared starts again

    // Another project is another slot.
    EXPECT_EQ(saved_text(w.load(w.handle, "proj-2")), "null");
    EXPECT_EQ(saved_text(w.save("{}", w.handle, "proj-2")), "null");
    // This looks at proj-1's slot, which stays at 0: a save for proj-2 would have raised it to 1
    // if the two shared a slot.
    EXPECT_EQ(w.revision(), 0u);
}

TEST(ResolutionRun, UnreadableRecordFailsLoadsUntilSavedOverOrCleared) {
    Runs w;
    // The version differs from what load accepts. The handle "h" isn't the one asked with either,
    // which in a readable record would give null, so a rejection shows that the record is judged
    // first.
    const std::string bad = R"({"contractVersion":"zorva-local.defect-resolution-run.v2","accountRef":"acct-1",)"
                            R"("deviceRef":"device-1","repositoryHandleId":"h","projectRef":"proj-1","run":"{}"})";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
    // Written straight to the store with a matching content hash, so the store can hand it out and
    // the fault lies in the document alone. Revision 4 lets the later save be recognised as 5.
    ASSERT_TRUE(w.records.write(storage::EncryptedStoreRecord{
        .contractVersion = std::string(storage::kStoreContractVersion),
        .namespace_ = std::string(dr::kStoreNamespace),
        .key = w.key(),
        .ciphertextBase64 = storage::encode_store_ciphertext(bytes),
        .contentHash = storage::store_content_hash(bytes),
        .updatedAt = "2026-12-01T10:00:00.000Z",
        .revision = 4,
    }));
    EXPECT_EQ(saved_text(w.load()), "rejected: defect_resolution_unavailable");
    // Asked again because a failed load must leave the record as it is; removing it would turn
    // this answer into null.
    EXPECT_EQ(saved_text(w.load()), "rejected: defect_resolution_unavailable");
    EXPECT_EQ(saved_text(w.save("{}")), "null");  // reads only the revision
    EXPECT_EQ(w.revision(), 5u);
    EXPECT_EQ(saved_text(w.load()), R"("{}")");
}

TEST(ResolutionRun, RequestFormComesBeforeTheContextAndTheMapping) {
    Runs w;
    const std::string invalid = "rejected: defect_resolution_invalid_request";
    // A project reference may have up to 128 characters; with 129 the request is refused on its
    // form.
    EXPECT_EQ(saved_text(w.save("{}", w.handle, std::string(128, 'p'))), "null");
    EXPECT_EQ(saved_text(w.save("{}", w.handle, std::string(129, 'p'))), invalid);
    for (std::string project : {"proj.1", "proj 1", ""}) {
        EXPECT_EQ(saved_text(w.load(w.handle, project)), invalid) << project;
        EXPECT_EQ(saved_text(w.clear(w.handle, project)), invalid) << project;
    }
    // The longest handle passes the form test; only a mapped one gets past the mapping.
    EXPECT_EQ(saved_text(w.load(std::string(256, 'h'))), "rejected: defect_resolution_checkout_unavailable");
    EXPECT_EQ(saved_text(w.load(std::string(257, 'h'))), invalid);
    EXPECT_EQ(saved_text(w.load("repo_" + std::string(32, 'a'))), "rejected: defect_resolution_checkout_unavailable");

    w.set_context(std::nullopt);
    EXPECT_EQ(saved_text(w.save("[]")), invalid);  // the document before anything
    EXPECT_EQ(saved_text(w.load(w.handle, "proj.1")), invalid);
    // The three commands are sound in form, so they get as far as the missing context, unlike the
    // two above.
    for (auto reply : {w.save("{}"), w.load(), w.clear()})
        EXPECT_EQ(saved_text(reply), "rejected: defect_resolution_context_unavailable");
    // Another device's context finds nothing of this one's.
    w.set_context(broker::RepositorySetupContext{"acct-1", "device-1"});
    EXPECT_EQ(saved_text(w.save(R"({"mine":1})")), "null");
    w.set_context(broker::RepositorySetupContext{"acct-1", "device-2"});
    // Handles are mapped per account and device, so the load stops at the mapping and rejects
    // instead of answering null for an empty slot.
    EXPECT_EQ(saved_text(w.load()), "rejected: defect_resolution_checkout_unavailable");
}

}  // namespace
