/*
 * Pins executables in a temporary directory and checks which paths get a pin, what digest it holds
 * and when a changing file is refused. The race tests pass a hook that the pin calls at named
 * stages, and the hook alters the file while the pin is still running. Another test reads back
 * through the descriptor that the open variant keeps. The last test covers the signing pin's JSON
 * reader and writer, where null is a valid way to say there is none.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/broker/executable_pin.hpp"

namespace {

namespace fs = std::filesystem;
using broker::PinStage;

// The stream closes on return, which flushes the bytes, so a pin taken right afterwards sees the
// full content.
void write(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void append(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << bytes;
}

// Moves the write time on by five seconds and leaves content and size alone, so a size comparison
// cannot notice the change.
void bump_mtime(const fs::path& p) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    // utimensat takes the access time at index 0 and the write time at index 1, so just the second
    // is moved.
    times[1].tv_sec += 5;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Pinning, EmptyFileGivesTheDigestOfNoBytes) {
    support::TempDir temp;
    write(temp.path() / "empty", "");
    auto pin = broker::pin_executable(temp.path() / "empty");
    ASSERT_TRUE(pin);
    // The digest is a literal rather than a call to base::sha256, so an error in the shared hash
    // code cannot hide on both sides.
    EXPECT_EQ(pin->sha256, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(pin->signingPin);
}

TEST(Pinning, ContentSpanningSeveralChunksHashesWhole) {
    support::TempDir temp;
    // Three MiB plus 17 bytes is 3145745, which leaves a short tail after any power-of-two chunk
    // size above 16. Losing that tail would change the digest.
    std::string bytes((3u << 20) + 17, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    write(temp.path() / "big", bytes);
    auto pin = broker::pin_executable(temp.path() / "big");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->sha256, base::digest_text(base::sha256(bytes)));
}

// Refusals cover directories, a link to one, a FIFO, a missing name and an empty path. The empty
// name is passed as an empty path, because joining it to the temporary directory would name that
// directory instead.
TEST(Pinning, LinksResolveToTheirTargetAndOnlyRegularFilesPin) {
    support::TempDir temp;
    const fs::path dir = temp.path() / "dir", file = temp.path() / "real-tool";
    fs::create_directory(dir);
    write(file, "#!/bin/true\n");
    fs::create_symlink(file, temp.path() / "link-to-file");
    fs::create_symlink(dir, temp.path() / "link-to-dir");
    ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);

    auto linked = broker::pin_executable(temp.path() / "link-to-file");
    ASSERT_TRUE(linked);
    // The expected path goes through fs::canonical as well, because the temporary directory may
    // itself be reached through a link.
    EXPECT_EQ(linked->canonicalPath, fs::canonical(file));
    EXPECT_EQ(linked->sha256, base::digest_text(base::sha256(std::string_view("#!/bin/true\n"))));

    auto again = broker::pin_executable(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->canonicalPath, linked->canonicalPath);
    EXPECT_EQ(again->sha256, linked->sha256);

    // A FIFO must be refused without blocking the pin on its open.
    for (const char* refused : {"dir", "link-to-dir", "fifo", "missing", ""})
        EXPECT_FALSE(broker::pin_executable(refused[0] ? temp.path() / refused : fs::path())) << refused;
}

TEST(Pinning, FileChangedBetweenTheStepsIsRefused) {
    support::TempDir temp;
    const fs::path file = temp.path() / "tool";
    struct Case {
        const char* name;
        PinStage at;
        // The changes capture the path by reference and run later, from inside the pin, not when
        // the table is built.
        std::function<void()> change;
    } cases[] = {
        {"grows after the first metadata read", PinStage::MetadataRead, [&] { append(file, "x"); }},
        {"new write time after the first metadata read", PinStage::MetadataRead, [&] { bump_mtime(file); }},
        {"grows while hashed", PinStage::Hashed, [&] { append(file, "x"); }},
        {"new write time while hashed", PinStage::Hashed, [&] { bump_mtime(file); }},
        {"replaced by a file of equal size and time", PinStage::Hashed,
         [&] {
             // The old file's times are read first and copied to a replacement that is also seven
             // bytes long, so neither size nor write time gives the swap away.
             struct stat st{};
             ::stat(file.c_str(), &st);
             write(temp.path() / "other", "tool-v1");
             timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, (temp.path() / "other").c_str(), times, 0);
             // The rename puts another file under the same path, while a descriptor opened earlier
             // still refers to the old one.
             fs::rename(temp.path() / "other", file);
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh content, since the previous one left the file altered.
        write(file, "tool-v0");
        auto pin = broker::pin_executable(file, [&](PinStage stage) {
            if (stage == c.at) c.change();
        });
        EXPECT_FALSE(pin) << c.name;
    }
    // With a hook that does nothing the pin succeeds, so the refusals above come from the changes
    // and not from having a hook.
    write(file, "tool-v0");
    EXPECT_TRUE(broker::pin_executable(file, [](PinStage) {}));
}

TEST(Pinning, TheKeptDescriptorReadsWhatWasHashed) {
    support::TempDir temp;
    write(temp.path() / "tool", "abc");
    auto open = broker::pin_executable_open(temp.path() / "tool");
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->fd);
    char buffer[8] = {};
    // pread at offset 0 does not depend on where hashing left the file position. The buffer has
    // room for eight bytes, so a result of 3 is the whole file.
    EXPECT_EQ(::pread(open->fd.get(), buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::string_view(buffer, 3), "abc");
    // Close-on-exec keeps the descriptor from leaking into a program started by exec.
    EXPECT_NE(::fcntl(open->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(SigningPin, StrictReaderWithNullAsNone) {
    struct Case {
        const char* json;
        bool ok;
        bool present;
    } cases[] = {
        {"null", true, false},
        {R"({"teamIdentifier":"ABCDE12345","signingIdentifier":"com.example.tool"})", true, true},
        {R"(["ABCDE12345","com.example.tool"])", true, true},
        {R"({"teamIdentifier":"ABCDE12345","signingIdentifier":"x","extra":1})", false, false},
        {R"({"teamIdentifier":"ABCDE12345"})", false, false},
        {R"({"teamIdentifier":"A","teamIdentifier":"B","signingIdentifier":"x"})", false, false},
        {R"(["ABCDE12345"])", false, false},
        {R"("ABCDE12345")", false, false},
    };
    for (const auto& c : cases) {
        // A text that the JSON parser itself turns down is accepted as a failure, so the test does
        // not fix which layer rejects a duplicate key.
        auto value = base::json::parse(c.json);
        if (!value) {
            EXPECT_FALSE(c.ok) << c.json;
            continue;
        }
        auto pin = broker::read_optional_signing_pin(*value);
        // The outer value says whether the reading succeeded and the inner one whether a pin is
        // there: null gives success with nothing inside.
        EXPECT_EQ(pin.has_value(), c.ok) << c.json;
        if (pin) {
            EXPECT_EQ(pin->has_value(), c.present) << c.json;
        }
    }
    base::json::Writer w;
    broker::write_json(w, broker::SigningPin{"ABCDE12345", "com.example.tool"});
    EXPECT_EQ(std::move(w).take(), R"({"teamIdentifier":"ABCDE12345","signingIdentifier":"com.example.tool"})");
}

}  // namespace
