// The executable registry on real files: the registration checks in their order, pins that
// stop matching (rewritten, renamed over, deleted, turned into a link or a FIFO), the
// association and removal rules, retain, and the built-in sidecar host entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "providers_fixture.hpp"

namespace {

using namespace providers_test;

// Builds small programs in a temporary folder, registers them and then checks what the registry
// answers once a request, an entry or the file itself has been altered. Registration stores a
// SHA-256 pin of the file's bytes, and verification goes back to the path on disk, so a test can
// change the file between the two calls and expect a particular error text. Each test has its own
// fixture, but the steps inside a test mostly share one registry and the same files. Their order
// therefore matters: a later check often relies on an earlier registration, rewrite or removal.
struct RegisterCase {
    const char* name;
    // Runs on a request that is already valid, so a case spells out only what it changes. The
    // fixture is passed along for cases that must also create something on disk.
    std::function<void(RegisterExecutableRequest&, ProvidersFixture&)> change;
    std::string expected;  // "" for success
};

TEST(ExecutableRegistry, RegistrationChecksInOrder) {
    ProvidersFixture f;
    fs::path tool = f.native("tool");
    // Limits are tested in pairs, the last accepted size and the first refused one: 128 and 129
    // bytes for an id, 64 and 65 arguments, 256 and 257 bytes for one argument. The case named
    // "source before path" breaks two fields at once, and the expected code shows which is checked
    // first. Strings holding a NUL are built with an explicit length, since a plain literal would
    // be cut at the NUL.
    const RegisterCase cases[] = {
        {"id of 128 bytes", [](auto& r, auto&) { r.entryId = std::string(128, 'a'); }, ""},
        {"id of 129 bytes", [](auto& r, auto&) { r.entryId = std::string(129, 'a'); }, "registry_entry_invalid"},
        {"empty id", [](auto& r, auto&) { r.entryId.clear(); }, "registry_entry_invalid"},
        {"id with a dot", [](auto& r, auto&) { r.entryId = "a.b"; }, "registry_entry_invalid"},
        {"id with a space", [](auto& r, auto&) { r.entryId = "a b"; }, "registry_entry_invalid"},
        {"id beginning with -", [](auto& r, auto&) { r.entryId = "-rf"; }, ""},
        {"64 arguments", [](auto& r, auto&) { r.allowedArguments.assign(64, "x"); }, ""},
        {"65 arguments", [](auto& r, auto&) { r.allowedArguments.assign(65, "x"); }, "registry_entry_invalid"},
        {"argument of 256 bytes", [](auto& r, auto&) { r.allowedArguments = {std::string(256, 'x')}; }, ""},
        {"argument of 257 bytes", [](auto& r, auto&) { r.allowedArguments = {std::string(257, 'x')}; },
         "registry_entry_invalid"},
        // No program can be given such an argument: it would fail every start instead.
        {"argument holding a NUL", [](auto& r, auto&) { r.allowedArguments = {"--ok", std::string("--a\0b", 5)}; },
         "registry_entry_invalid"},
        {"source in other case", [](auto& r, auto&) { r.source = "BYO_approved"; }, "registry_source_unknown"},
        {"source before path", [](auto& r, auto&) { r.source = "byo-approved"; r.executablePath = "tool"; },
         "registry_source_unknown"},
        {"bare file name", [](auto& r, auto&) { r.executablePath = "tool"; }, "registry_entry_invalid"},
        {"relative path", [](auto& r, auto&) { r.executablePath = "./bin/tool"; }, "registry_entry_invalid"},
        {"name beginning with -", [](auto& r, auto&) { r.executablePath = "-tool"; }, "registry_entry_invalid"},
        // The system would read the path only up to the NUL: the file pinned and checked is
        // then another than the one the stored text names.
        {"path holding a NUL",
         [](auto& r, auto& f) { r.executablePath = f.native("tool").native() + std::string("\0/../other", 10); },
         "registry_entry_invalid"},
        {"file named -x", [](auto& r, auto& f) { r.executablePath = f.native("-x").native(); }, ""},
        {"missing file", [](auto& r, auto& f) { r.executablePath = (f.temp.path() / "none").native(); },
         "registry_entry_unreadable"},
        {"folder", [](auto& r, auto& f) { r.executablePath = f.temp.path().native(); }, "registry_entry_unreadable"},
        {"FIFO", [](auto& r, auto& f) {
             // All cases share one fixture, so each name created in its folder must be used by one
             // case only. Opening a FIFO for reading normally waits for a writer, and none ever
             // comes here, so the refusal must not depend on such an open.
             fs::path fifo = f.temp.path() / "fifo";
             ::mkfifo(fifo.c_str(), 0700);
             r.executablePath = fifo.native();
         }, "registry_entry_unreadable"},
        {"link to the file", [](auto& r, auto& f) {
             fs::path link = f.temp.path() / "link";
             // The target is the valid program itself, so the refusal can only come from the last
             // path component being a link.
             fs::create_symlink(f.temp.path() / "bin" / "tool", link);
             r.executablePath = link.native();
         }, "registry_entry_unreadable"},
        {"through a linked folder", [](auto& r, auto& f) {
             fs::path folder = f.temp.path() / "linked-bin";
             fs::create_directory_symlink(f.temp.path() / "bin", folder);
             // Here the link is a parent folder and the last component is a regular file, which is
             // accepted. Together with the case above, this fixes the rule: only the final
             // component may not be a link.
             r.executablePath = (folder / "tool").native();
         }, ""},
        {"character device", [](auto& r, auto&) { r.executablePath = "/dev/zero"; }, "registry_entry_unreadable"},
    };
    for (const RegisterCase& c : cases) {
        // A fresh registry for each case keeps an earlier success from hiding an entry that a
        // refused request left behind.
        AgentRegistry registry;
        RegisterExecutableRequest request = user_request("agent-1", tool);
        c.change(request, f);
        auto started = std::chrono::steady_clock::now();
        auto registered = register_executable(registry, request);
        // Guards the FIFO and the character device: a read of /dev/zero never reaches an end, so
        // hashing it like a file would not finish.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        if (c.expected.empty()) {
            ASSERT_TRUE(registered) << c.name << ": " << error_of(registered.error());
            // Looked up by the request's own id, because some cases replace "agent-1". For the
            // linked folder, the stored program must still be the path through the link, not its
            // target.
            EXPECT_EQ(registry.entries.at(request.entryId).program, request.executablePath) << c.name;
        } else {
            ASSERT_FALSE(registered) << c.name;
            EXPECT_EQ(error_of(registered.error()), c.expected) << c.name;
            // A refusal must leave the registry untouched, with no partly filled entry.
            EXPECT_TRUE(registry.entries.empty()) << c.name;
        }
    }
}

TEST(ExecutableRegistry, EntryAsRegistered) {
    ProvidersFixture f;
    fs::path tool = f.native("tool");
    AgentRegistry registry;
    // Kept exactly as given: a path through ".." and a doubled slash is not canonicalised.
    std::string given = f.temp.path().native() + "/bin/../bin//tool";
    auto registered = register_executable(registry, user_request("agent-1", given));
    ASSERT_TRUE(registered);
    const RegisteredEntry& entry = registry.entries.at("agent-1");
    EXPECT_EQ(entry.program, given);
    EXPECT_EQ(entry.displayName, "agent-1");
    // The pin is compared with a hash taken through the plain path: both spellings reach the same
    // file, so the digests must agree.
    EXPECT_EQ(entry.sha256Pin, sha256_file_hex(tool).value());
    EXPECT_EQ(registered->sha256Pin, entry.sha256Pin);
    EXPECT_FALSE(entry.signingPin);
    auto verified = verify_registered_executable(registry, "agent-1");
    ASSERT_TRUE(verified);
    // Only the result of verification carries the resolved path; the stored entry keeps the
    // spelling it was given.
    EXPECT_EQ(verified->canonicalPath, fs::canonical(tool));
}

TEST(ExecutableRegistry, PinsThatStopMatching) {
    ProvidersFixture f;
    AgentRegistry registry;
    fs::path tool = f.native("tool");
    ASSERT_TRUE(register_executable(registry, user_request("agent-1", tool)));
    // Proves the pin matches before anything is touched, so the refusals that follow come from the
    // changes made to the file.
    ASSERT_TRUE(verify_registered_executable(registry, "agent-1"));

    // Rewritten in place after it was hashed.
    std::ofstream(tool, std::ios::binary | std::ios::app) << "x";
    EXPECT_EQ(error_of(verify_registered_executable(registry, "agent-1").error()), "registry_hash_pin_mismatch");
    // Registered again, then another file renamed over it.
    ASSERT_TRUE(register_executable(registry, user_request("agent-1", tool)));
    fs::path other = f.script("other");
    // The rename puts a different file under the registered path. Verification follows the path,
    // not the file that was hashed, and so finds other bytes.
    fs::rename(other, tool);
    EXPECT_EQ(error_of(verify_registered_executable(registry, "agent-1").error()), "registry_hash_pin_mismatch");
    // Deleted.
    fs::remove(tool);
    EXPECT_EQ(error_of(verify_registered_executable(registry, "agent-1").error()), "registry_entry_unreadable");
    // A link in its place to a file of the same bytes is not read through.
    fs::path same = f.native("same");
    ASSERT_TRUE(register_executable(registry, user_request("agent-1", same)));
    fs::path moved = f.temp.path() / "moved";
    // The bytes stay identical, so the hash would match if the link were followed. Getting
    // "unreadable" rather than a mismatch shows the link is refused before any comparison.
    fs::rename(same, moved);
    fs::create_symlink(moved, same);
    EXPECT_EQ(error_of(verify_registered_executable(registry, "agent-1").error()), "registry_entry_unreadable");
    // A FIFO in its place answers at once.
    fs::remove(same);
    ASSERT_EQ(::mkfifo(same.c_str(), 0700), 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(verify_registered_executable(registry, "agent-1").error()), "registry_entry_unreadable");
    // The hashing helper refuses a FIFO by itself too, without help from the registry.
    EXPECT_EQ(sha256_file_hex(same).error(), RegistryError::EntryUnreadable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A restored entry that carries a signing pin never verifies here.
    ASSERT_TRUE(register_executable(registry, user_request("agent-2", f.native("signed"))));
    // Set directly on the entry, since registration leaves this field empty. The file is unchanged
    // and its hash still matches, so the refusal comes from the signing pin alone.
    registry.entries.at("agent-2").signingPin = broker::SigningPin{"ABCDE12345", "com.example.agent"};
    EXPECT_EQ(error_of(verify_registered_executable(registry, "agent-2").error()), "registry_signing_pin_mismatch");
    EXPECT_EQ(error_of(verify_registered_executable(registry, "none").error()), "registry_entry_not_registered");
    EXPECT_EQ(error_of(verify_registered_executable(AgentRegistry{}, "agent-2").error()),
              "registry_entry_not_registered");
}

TEST(ExecutableRegistry, AssociationRemovalAndRetain) {
    ProvidersFixture f;
    // No local agent is given, so its reserved id has no entry in this registry. The checks on
    // that id further down depend on this.
    auto registry = register_bundled_executables(f.native("host"), std::nullopt);
    ASSERT_TRUE(registry->entries.contains(std::string(kSidecarHostEntryId)));
    EXPECT_EQ(registry->entries.at(std::string(kSidecarHostEntryId)).displayName, kSidecarHostDisplayName);
    fs::path tool = f.native("tool");
    ASSERT_TRUE(register_user_executable(*registry, user_request("agent-1", tool)));

    using K = ExternalHarnessKind;
    // A built-in entry takes no kind. That is a different answer from the one for an id that has
    // no entry, checked next.
    EXPECT_EQ(associate_harness_kind(*registry, kSidecarHostEntryId, K::Claude).error(), RegistryError::EntryInvalid);
    EXPECT_EQ(associate_harness_kind(*registry, "a.b", K::Claude).error(), RegistryError::EntryNotRegistered);
    EXPECT_EQ(associate_harness_kind(*registry, "none", K::Claude).error(), RegistryError::EntryNotRegistered);
    EXPECT_TRUE(associate_harness_kind(*registry, "agent-1", K::Claude));
    EXPECT_TRUE(associate_harness_kind(*registry, "agent-1", K::Claude));
    // Repeating the same kind is accepted, but a different one is refused and the first stays in
    // place.
    EXPECT_EQ(associate_harness_kind(*registry, "agent-1", K::Codex).error(), RegistryError::EntryInvalid);
    EXPECT_EQ(registry->kinds.at("agent-1"), K::Claude);
    // Registering the id again drops its kind.
    ASSERT_TRUE(register_executable(*registry, user_request("agent-1", tool)));
    EXPECT_FALSE(registry->kinds.contains("agent-1"));
    // A changed file cannot be associated.
    ASSERT_TRUE(register_user_executable(*registry, user_request("agent-2", f.native("tool2"))));
    std::ofstream(f.temp.path() / "bin" / "tool2", std::ios::app) << "x";
    // Association checks the pin again, so one appended byte is enough to refuse it.
    EXPECT_EQ(associate_harness_kind(*registry, "agent-2", K::Pi).error(), RegistryError::HashPinMismatch);

    // The reserved id is refused to a user even though nothing is registered under it.
    EXPECT_EQ(register_user_executable(*registry, user_request(std::string(kLocalAgentEntryId), tool)).error(),
              RegistryError::EntryInvalid);
    // Removing a built-in entry that exists is invalid, while the absent local agent is merely not
    // registered.
    EXPECT_EQ(remove_registered_executable(*registry, kSidecarHostEntryId).error(), RegistryError::EntryInvalid);
    EXPECT_EQ(remove_registered_executable(*registry, kLocalAgentEntryId).error(), RegistryError::EntryNotRegistered);
    EXPECT_EQ(remove_registered_executable(*registry, "none").error(), RegistryError::EntryNotRegistered);
    // Accepted although this id was Claude earlier, because registering it again cleared that
    // kind.
    ASSERT_TRUE(associate_harness_kind(*registry, "agent-1", K::Omp));
    EXPECT_TRUE(remove_registered_executable(*registry, "agent-1"));
    EXPECT_FALSE(registry->kinds.contains("agent-1"));

    // is_program_registered compares path texts by component and ignores built-in entries.
    ASSERT_TRUE(register_user_executable(*registry, user_request("agent-3", tool)));
    EXPECT_TRUE(is_program_registered(*registry, tool));
    EXPECT_TRUE(is_program_registered(*registry, tool.parent_path().native() + "//tool"));
    // The extra "." is a component of its own, so bin/./tool differs from bin/tool although both
    // name one file. A doubled slash adds no component and still matches.
    EXPECT_FALSE(is_program_registered(*registry, tool.parent_path() / "." / "tool"));
    EXPECT_FALSE(is_program_registered(*registry, f.temp.path() / "bin" / "host"));

    ASSERT_TRUE(associate_harness_kind(*registry, "agent-3", K::ExternalAcp));
    // A kind without an entry, planted by hand: retain must clear it as well as the kinds of the
    // entries it drops.
    registry->kinds.emplace("dangling", K::Pi);
    retain_bundled_registry_entries(*registry);
    ASSERT_EQ(registry->entries.size(), 1u);
    EXPECT_TRUE(registry->entries.contains(std::string(kSidecarHostEntryId)));
    EXPECT_TRUE(registry->kinds.empty());
}

TEST(ExecutableRegistry, SidecarHost) {
    ProvidersFixture f;
    EXPECT_TRUE(register_bundled_executables(std::nullopt, std::nullopt)->entries.empty());
    // A missing host file gives an empty registry rather than an error, the same as passing no
    // host at all.
    EXPECT_TRUE(register_bundled_executables(f.temp.path() / "missing", std::nullopt)->entries.empty());
    AgentRegistry none;
    EXPECT_EQ(none.verify_sidecar_host_pin().error(), "registry_entry_not_registered");
    EXPECT_EQ(none.sidecar_host_entry().error(), "registry_entry_not_registered");

    fs::path host = f.native("host");
    auto registry = register_bundled_executables(host, f.native("agent"));
    EXPECT_EQ(registry->entries.at(std::string(kLocalAgentEntryId)).displayName, kLocalAgentDisplayName);
    EXPECT_TRUE(registry->verify_sidecar_host_pin());
    EXPECT_EQ(registry->sidecar_host_entry()->program, host);
    std::ofstream(host, std::ios::app) << "x";
    // The pin is checked against the disk on each call, so a change made after a successful check
    // is noticed.
    EXPECT_EQ(registry->verify_sidecar_host_pin().error(), "registry_hash_pin_mismatch");
    fs::remove(host);
    EXPECT_EQ(registry->verify_sidecar_host_pin().error(), "registry_entry_unreadable");
    // An entry of that id that is not built in is not the sidecar host.
    registry->entries.at(std::string(kSidecarHostEntryId)).source = ExecutableSource::ByoApproved;
    // The file is already deleted here, yet the answer is no longer "unreadable": the entry's
    // source is checked before the file is read.
    EXPECT_EQ(registry->verify_sidecar_host_pin().error(), "registry_entry_invalid");
}

}  // namespace
