#pragma once
// Pinning an executable by content: its canonical path and the SHA-256 of the whole file,
// with the file's metadata compared before, during and after the read so that a file
// swapped or rewritten while it is hashed is refused.
//
//   auto pin = broker::pin_executable("/usr/bin/git");      // refusal carries no detail
//   auto open = broker::pin_executable_open(path);          // keeps the hashed descriptor
//   spec.exec_fd = open->fd.get();                          // run exactly what was hashed
//
// A registry entry may name a code-signing identity (SigningPin) instead of relying on the
// digest; files on this platform carry none, so a pin's signingPin is always empty.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/unique_fd.hpp"

namespace broker {

struct SigningPin {
    std::string teamIdentifier;
    std::string signingIdentifier;
    bool operator==(const SigningPin&) const = default;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& v, SigningPin& out);
void write_json(base::json::Writer& w, const SigningPin& pin);
// JSON null reads as no pin; anything else must be a strict SigningPin.
[[nodiscard]] base::Result<std::optional<SigningPin>, std::string> read_optional_signing_pin(
    const base::json::Value& v);

struct ExecutablePin {
    std::filesystem::path canonicalPath;
    std::string sha256;  // "sha256:" + 64 lowercase hex digits
    std::optional<SigningPin> signingPin;
};

// The refusal: no detail, by design (callers report "registry_entry_unreadable").
struct PinRefused {};

// Where a pin stands when the test hook below is called.
enum class PinStage {
    MetadataRead,  // after the first metadata read through the path, before the open
    Hashed,        // after the last chunk was hashed, before the final metadata read
};
using PinStageHook = std::function<void(PinStage)>;

struct OpenExecutablePin {
    ExecutablePin pin;
    // The bytes the digest was computed from (read-only, close-on-exec): run it (execveat),
    // never the path.
    base::UniqueFd fd;
};

// A program ready to run: the path it was registered under (its name in argv[0] and in
// messages) and the descriptor of the bytes its pin was checked against, which is what
// runs. Copies share the one descriptor; nothing that holds one opens the path again.
struct PinnedProgram {
    std::filesystem::path program;
    std::shared_ptr<base::UniqueFd> fd;
};

// What the kept descriptor holds.
enum class PinnedBytes {
    // A sealed in-memory copy: neither a swap nor an in-place rewrite of the file changes
    // what runs.
    SealedCopy,
    // The hashed file itself: for a program that finds its own files beside its path (a
    // browser locates its resources through /proc/self/exe), which cannot run from a copy.
    // A swap is still caught; an in-place rewrite after the hash is not.
    File,
};

// Blocking: reads the whole file in 1 MiB chunks.
[[nodiscard]] base::Result<ExecutablePin, PinRefused> pin_executable(const std::filesystem::path& program,
                                                                     const PinStageHook& hook = {});
// As pin_executable, keeping the bytes open so the caller can run them (fexecve).
[[nodiscard]] base::Result<OpenExecutablePin, PinRefused> pin_executable_open(
    const std::filesystem::path& program, const PinStageHook& hook = {}, PinnedBytes kept = PinnedBytes::SealedCopy);

// Opens a file for reading without blocking (a FIFO or a device put in its place must not
// hang the caller), never through a final link, and only when it is a regular file; reads
// on the descriptor then block as usual. An empty descriptor when any of that fails.
[[nodiscard]] base::UniqueFd open_regular_file(const std::filesystem::path& path);
// "sha256:" + 64 lowercase hex digits of the whole regular file, streamed in 1 MiB chunks;
// none when it cannot be opened as one or read.
[[nodiscard]] std::optional<std::string> regular_file_sha256(const std::filesystem::path& path);

}  // namespace broker
