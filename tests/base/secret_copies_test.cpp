// Secrets live only in wiped buffers from their first byte: a secret file read, and JSON text
// written around a secret, leave no copy in freed memory, however the buffers grow.
#include "support/freed_bytes_watch.hpp"
#include "support/temp_dir.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/process.hpp"
#include "zorva/base/secure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = base::json;

namespace {

// Not on the heap, so the only heap copies are the ones the code under test makes.
constexpr std::string_view kSecret = "root-secret-4f1c9a7e2b6d8035-never-freed-unwiped";

}  // namespace

TEST(SecretCopies, TheWatchSeesAPlainCopyFreed) {
    support::FreedBytesWatch watch(kSecret);
    { std::string copy(kSecret); }
    EXPECT_EQ(watch.hits(), 1u);
}

TEST(SecretCopies, ReadingASecretFileLeavesNoCopy) {
    support::TempDir dir;
    auto exact = dir.path() / "exact", large = dir.path() / "large", grown = dir.path() / "grown";
    ASSERT_TRUE(base::write_file_atomic(exact, kSecret));
    std::string padded(200'000, 'p');
    padded.replace(150'000, kSecret.size(), kSecret);
    ASSERT_TRUE(base::write_file_atomic(large, padded));
    ASSERT_TRUE(base::write_file_atomic(grown, std::string_view(padded).substr(0, 150'000 + kSecret.size())));
    base::wipe(padded);
    support::FreedBytesWatch watch(kSecret);
    {
        auto secret = base::read_file_bounded_secret(exact, 4096, base::FollowLinks::No);
        ASSERT_TRUE(secret);
        EXPECT_TRUE(secret->equals(std::span(reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size())));
    }
    {
        // Read in several chunks (the buffer grows under it), and one past its bound.
        auto secret = base::read_file_bounded_secret(grown, 1 << 20, base::FollowLinks::No);
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret->size(), 150'000 + kSecret.size());
        base::UniqueFd fd = *base::open_regular_file(large, base::FollowLinks::No);
        auto too_large = base::read_fd_bounded_secret(fd.get(), 180'000, large);
        ASSERT_FALSE(too_large);
        EXPECT_EQ(too_large.error().kind, base::FileErrorKind::TooLarge);
    }
    EXPECT_EQ(watch.hits(), 0u);
}

TEST(SecretCopies, WriterWipesWhatItOutgrows) {
    support::FreedBytesWatch watch(kSecret);
    {
        base::SecureString text;
        {
            json::Writer w(json::WipeOnGrowth{});
            // Escapes (six bytes a byte), many members, a document and raw text: each grows it.
            w.begin_object().member("a", kSecret).member("b", std::string(3000, '\x01'));
            for (int i = 0; i < 50; ++i) w.member(std::to_string(i), kSecret);
            w.key("doc").value(json::object({{"n", 1.5}, {"t", std::string(2000, '"')}}));
            w.key("tail").raw(R"({"x":[1,2,3]})");
            w.end_object();
            text = std::move(w).take_secret();
        }
        EXPECT_NE(text.view().find(kSecret), std::string_view::npos);
    }
    EXPECT_EQ(watch.hits(), 0u);
    {
        json::Writer dropped(json::WipeOnGrowth{});  // never taken: wiped when it ends
        dropped.begin_object().member("a", kSecret).member("b", kSecret);
    }
    EXPECT_EQ(watch.hits(), 0u);
    // A writer whose growth is not wiped leaves copies: the watch sees them.
    {
        json::Writer plain;
        plain.begin_object();
        for (int i = 0; i < 50; ++i) plain.member(std::to_string(i), kSecret);
        plain.end_object();
    }
    EXPECT_GT(watch.hits(), 0u);
}

// A value set in a child's environment (a provider's key handed to a host) leaves no copy
// behind once the child has run: the entries built for the start are wiped, on a start
// that fails too.
TEST(SecretCopies, AChildsEnvironmentLeavesNoCopy) {
    base::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "test ${#ZORVA_TEST_KEY} -eq \"$1\"", "sh", std::to_string(kSecret.size())};
    spec.env_set = {{"ZORVA_TEST_KEY", std::string(kSecret)}, {"ZORVA_OTHER", "x"}};
    spec.stdin_null = true;
    support::FreedBytesWatch watch(kSecret);
    {
        auto ran = base::run_process(spec);
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->exit_code, 0);  // the child saw the whole value
        spec.program = "/nonexistent/program";
        EXPECT_FALSE(base::run_process(spec));
    }
    // What the caller holds is the caller's to wipe.
    base::wipe(spec.env_set[0].second);
    spec = {};
    EXPECT_EQ(watch.hits(), 0u);
}

// A program's output may be a secret (a tool's reply with a password): the captured text
// leaves no copy behind as it grows, whether it is read in place or through the scratch
// block, a few bytes or many blocks of it, once the caller wipes what it was handed.
TEST(SecretCopies, CapturedOutputLeavesNoCopyAsItGrows) {
    support::TempDir dir;
    struct Case {
        const char* what;
        std::size_t padding;        // bytes after the secret
        std::size_t cap;            // the stdout cap (over 8 MiB: nothing reserved ahead)
        bool through_scratch;       // an output handler sends every chunk through the scratch block
    };
    for (const Case& c : {Case{"a short reply", 16, std::size_t{16} << 20, false},
                          Case{"many blocks", 300'000, std::size_t{16} << 20, false},
                          Case{"through the scratch block", 300'000, std::size_t{16} << 20, true},
                          Case{"reserved ahead", 300'000, std::size_t{1} << 20, false}}) {
        dir.write("out.txt", std::string(kSecret) + std::string(c.padding, 'x'));
        base::ProcessSpec spec;
        spec.program = "/bin/cat";
        spec.args = {(dir.path() / "out.txt").string()};
        spec.stdin_null = true;
        spec.stderr_null = true;
        spec.stdout_cap = c.cap;
        if (c.through_scratch) spec.on_output = [](int, std::string_view) {};
        support::FreedBytesWatch watch(kSecret);
        {
            auto ran = base::run_process(spec);
            ASSERT_TRUE(ran) << c.what;
            EXPECT_EQ(ran->out.size(), kSecret.size() + c.padding) << c.what;
            base::wipe(ran->out);
        }
        EXPECT_EQ(watch.hits(), 0u) << c.what;
    }
}
