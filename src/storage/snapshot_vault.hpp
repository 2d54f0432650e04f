#pragma once
// The encrypted snapshot vault under every native state.
//
// In memory: clients, each a byte-keyed map of byte values, all of it in guarded memory.
// On disk: one file, replaced whole on every commit (temporary file, fsync, rename, fsync
// of the folder):
//
//   offset  size  content
//   0       8     magic "VZVAULT\0"
//   8       4     format version, big-endian: 1
//   12      4     cipher, big-endian: 1 = XChaCha20-Poly1305 (IETF)
//   16      24    nonce, fresh from the system random generator on every commit
//   40      n+16  the sealed body with its tag; bytes 0..15 are the associated data
//
// Body: u32 client count, then per client u32 path length, path, u32 entry count, then per
// entry u32 key length, key, u32 value length, value (all big-endian; clients and keys in
// ascending byte order, no repeats). A body that breaks any of these rules, a file of
// another version or cipher, a wrong key or a single changed bit make the load fail.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guarded_memory.hpp"
#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"
#include "zorva/storage/parallel_seal.hpp"

namespace storage {

enum class VaultError : uint8_t {
    KeyInvalid,     // key material of the wrong size
    Io,             // the file could not be read or written
    Damaged,        // not a snapshot of ours, damaged, or sealed under another key
    ClientMissing,  // no such client (in the snapshot, or loaded)
    TooLarge,       // a key or value beyond the format's 32-bit lengths
};

inline constexpr size_t kVaultKeySize = 32;

class SnapshotVault {
public:
    // An empty vault for `file`, holding its own guarded copy of `key`. No I/O.
    [[nodiscard]] static base::Result<std::unique_ptr<SnapshotVault>, VaultError> create(
        std::filesystem::path file, std::span<const uint8_t> key);
    ~SnapshotVault();

    // Replaces the content with the snapshot in the file.
    [[nodiscard]] base::Result<void, VaultError> load();

    void create_client(std::string_view path);
    // Marks a client of the loaded snapshot as in use; ClientMissing when there is none.
    [[nodiscard]] base::Result<void, VaultError> load_client(std::string_view path);

    [[nodiscard]] base::Result<void, VaultError> insert(std::string_view client, std::string_view key,
                                                        std::span<const uint8_t> value);
    [[nodiscard]] base::Result<std::optional<base::SecureBytes>, VaultError> get(std::string_view client,
                                                                                std::string_view key);
    // Hands the value to `read` while the vault is locked, without a copy; false when there
    // is none. The view is valid only during the call.
    [[nodiscard]] base::Result<bool, VaultError> visit(std::string_view client, std::string_view key,
                                                       const std::function<void(std::span<const uint8_t>)>& read);
    [[nodiscard]] base::Result<std::optional<base::SecureBytes>, VaultError> remove(std::string_view client,
                                                                                   std::string_view key);

    // Seals everything (loaded or not) into a new snapshot file.
    [[nodiscard]] base::Result<void, VaultError> commit();

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

private:
    // A key and a value, viewed in a guarded block: the current snapshot's body, or a block
    // of their own for entries changed since.
    struct Entry {
        std::span<const uint8_t> value;
        std::unique_ptr<GuardedMemory> own;
    };
    // A name (client path or entry key) viewed in a guarded block. The view may be moved
    // while the node is in its map, but only onto the same bytes elsewhere (the new body a
    // commit adopts), so the map's order never changes under it.
    struct Name {
        Name(std::string_view text) : text(text) {}  // NOLINT: implicit, for lookups and emplace
        mutable std::string_view text;
    };
    struct NameLess {
        using is_transparent = void;
        bool operator()(const Name& a, const Name& b) const { return a.text < b.text; }
        bool operator()(const Name& a, std::string_view b) const { return a.text < b; }
        bool operator()(std::string_view a, const Name& b) const { return a < b.text; }
    };
    using Entries = std::map<Name, Entry, NameLess>;
    struct Client {
        bool loaded = false;
        Entries entries;
        std::unique_ptr<GuardedMemory> own_path;  // for clients created since the snapshot
    };
    using Clients = std::map<Name, Client, NameLess>;
    struct BodyItem;  // where each field of the body comes from, for a commit

    SnapshotVault(std::filesystem::path file, GuardedMemory key);
    Client* loaded_client(std::string_view path);
    [[nodiscard]] base::Result<Clients, VaultError> parse_body(std::span<const uint8_t> body) const;
    [[nodiscard]] size_t lay_out_body();
    static void fill_body(const void* layout, uint8_t* body, size_t from, size_t to);
    void adopt(GuardedMemory body);
    [[nodiscard]] bool encode_and_seal_into_file(GuardedMemory& body);
    GuardedMemory take_block(size_t size);

    std::filesystem::path file_;
    GuardedMemory key_;  // no access except while sealing or opening
    // Two locks, always taken in this order. `changes_` is held by everything that changes
    // the content (load, clients, insert, remove) and by a whole commit, so the content a
    // commit sealed cannot change before it is adopted. `mutex_` guards the maps and blocks
    // themselves; a commit lets it go while the file is written and flushed, so readers do
    // not wait for the disk.
    std::mutex changes_;
    std::mutex mutex_;
    GuardedMemory body_;   // the decrypted body of the last loaded or committed snapshot
    // The body before that, reused by the next commit: locking fresh guarded pages for every
    // commit would cost more than sealing. Wiped except where it holds the same entries as
    // body_ (every byte it holds is also in body_), so no value that was replaced or removed
    // outlives the commit that dropped it.
    GuardedMemory spare_;
    Clients clients_;
    // Commits only. The body's layout: views of the maps' names and values, in the file's
    // order (no bytes of them).
    std::vector<BodyItem> layout_;
    // The whole file as it is sealed, kept from commit to commit (sealed bytes are no secret).
    std::unique_ptr<uint8_t[]> sealed_;
    size_t sealed_capacity_ = 0;
    GuardedMemory seal_state_;  // wiped whenever no commit runs
    // The threads commits seal on, parked in between; last, so they are stopped and joined
    // before anything else goes.
    SealCrew seal_crew_;
};

}  // namespace storage
