#include "zorva/broker/executable_pin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "zorva/base/digest.hpp"
#include "zorva/base/files.hpp"
#include "zorva/base/json_record.hpp"

namespace broker {
namespace {

// What must not change while a file is hashed: size and write time, and the identity of
// the file (device and inode), so that another file of equal size and time renamed over
// the path is caught too.
struct FileFacts {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    bool operator==(const FileFacts& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileFacts facts_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

std::optional<FileFacts> regular_facts_by_path(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return facts_of(st);
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& program) {
    if (program.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(program.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::filesystem::path(resolved.get());
}

// Non-blocking open (a FIFO put in place after the stat must not hang us), then blocking
// reads on the regular file.
base::UniqueFd open_for_hashing(const std::filesystem::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (!fd) return fd;
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return base::UniqueFd();
    return fd;
}

std::optional<std::string> hash_from_start(int fd) {
    std::vector<uint8_t> buffer(size_t{1} << 20);
    base::Sha256 hash;
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        offset += n;
    }
    return base::digest_text(hash.finish());
}

}  // namespace

constexpr auto json_record(const SigningPin*) {
    namespace json = base::json;
    return json::record<SigningPin>("struct SigningPin", json::field("teamIdentifier", &SigningPin::teamIdentifier),
                                    json::field("signingIdentifier", &SigningPin::signingIdentifier));
}

base::json::Status decode_json(const base::json::Value& v, SigningPin& out) { return base::json::read_record(v, out); }
void write_json(base::json::Writer& w, const SigningPin& pin) { base::json::write_record(w, pin); }

base::Result<std::optional<SigningPin>, std::string> read_optional_signing_pin(const base::json::Value& v) {
    if (v.is_null()) return std::optional<SigningPin>();
    SigningPin pin;
    TRY(decode_json(v, pin));
    return std::optional<SigningPin>(std::move(pin));
}

base::Result<OpenExecutablePin, PinRefused> pin_executable_open(const std::filesystem::path& program,
                                                                const PinStageHook& hook, PinnedBytes kept) {
    auto canonical = canonical_path(program);
    if (!canonical) return base::fail(PinRefused{});
    // Following links here is harmless: the canonical path has none left. A directory, a
    // FIFO, a device or a socket is refused.
    auto before = regular_facts_by_path(*canonical);
    if (!before) return base::fail(PinRefused{});
    if (hook) hook(PinStage::MetadataRead);

    base::UniqueFd fd = open_for_hashing(*canonical);
    if (!fd) return base::fail(PinRefused{});
    struct stat opened{};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !(facts_of(opened) == *before))
        return base::fail(PinRefused{});

    // The bytes hashed are the bytes kept: a sealed in-memory copy, which is what runs, so
    // neither a swap nor an in-place rewrite of the file after this changes what starts.
    std::string digest;
    base::UniqueFd copy;
    if (kept == PinnedBytes::SealedCopy) {
        base::Sha256 hash;
        auto sealed = base::sealed_copy(fd.get(), [&hash](std::span<const uint8_t> chunk) { hash.update(chunk); });
        if (!sealed) return base::fail(PinRefused{});
        copy = std::move(*sealed);
        digest = base::digest_text(hash.finish());
    } else {
        auto hashed = hash_from_start(fd.get());
        if (!hashed) return base::fail(PinRefused{});
        digest = std::move(*hashed);
    }
    if (hook) hook(PinStage::Hashed);

    auto after = regular_facts_by_path(*canonical);
    if (!after || !(*after == *before)) return base::fail(PinRefused{});
    // The descriptor too: a rewrite in place keeps the inode but moves the write time.
    struct stat still{};
    if (::fstat(fd.get(), &still) != 0 || !(facts_of(still) == *before)) return base::fail(PinRefused{});

    return OpenExecutablePin{ExecutablePin{std::move(*canonical), std::move(digest), std::nullopt},
                             kept == PinnedBytes::SealedCopy ? std::move(copy) : std::move(fd)};
}

base::UniqueFd open_regular_file(const std::filesystem::path& path) {
    base::UniqueFd fd = open_for_hashing(path);
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::UniqueFd();
    return fd;
}

std::optional<std::string> regular_file_sha256(const std::filesystem::path& path) {
    base::UniqueFd fd = open_regular_file(path);
    if (!fd) return std::nullopt;
    return hash_from_start(fd.get());
}

base::Result<ExecutablePin, PinRefused> pin_executable(const std::filesystem::path& program, const PinStageHook& hook) {
    auto open = TRY(pin_executable_open(program, hook, PinnedBytes::File));  // nothing of it runs
    return std::move(open.pin);
}

}  // namespace broker
