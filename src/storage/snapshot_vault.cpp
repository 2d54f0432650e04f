#include "snapshot_vault.hpp"

#include <sodium.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "zorva/base/files.hpp"

namespace storage {
namespace {

constexpr std::array<uint8_t, 8> kMagic = {'V', 'Z', 'V', 'A', 'U', 'L', 'T', 0};
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kCipherXChaCha20Poly1305 = 1;
constexpr size_t kHeaderSize = 16;  // magic, version, cipher: the associated data
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kPrefixSize = kHeaderSize + kNonceSize;
// A snapshot is read whole into memory; far beyond anything the record limits allow.
constexpr size_t kMaxSnapshotFile = size_t{4} << 30;

static_assert(kNonceSize == 24 && kTagSize == 16);

void put_u32(uint8_t*& out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
    out += 4;
}

void put_bytes(uint8_t*& out, const void* bytes, size_t size) {
    put_u32(out, static_cast<uint32_t>(size));
    if (size) std::memcpy(out, bytes, size);
    out += size;
}

uint32_t get_u32(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

void write_header(uint8_t* out) {
    std::memcpy(out, kMagic.data(), kMagic.size());
    out += kMagic.size();
    put_u32(out, kFormatVersion);
    put_u32(out, kCipherXChaCha20Poly1305);
}

// Reads the body strictly: every length inside the body, nothing after it.
class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}

    bool u32(uint32_t& out) {
        if (body_.size() - pos_ < 4) return false;
        out = get_u32(body_.data() + pos_);
        pos_ += 4;
        return true;
    }
    bool bytes(std::span<const uint8_t>& out) {
        uint32_t size = 0;
        if (!u32(size) || body_.size() - pos_ < size) return false;
        out = body_.subspan(pos_, size);
        pos_ += size;
        return true;
    }
    bool at_end() const { return pos_ == body_.size(); }

private:
    std::span<const uint8_t> body_;
    size_t pos_ = 0;
};

std::string_view as_view(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

SnapshotVault::SnapshotVault(std::filesystem::path file, GuardedMemory key)
    : file_(std::move(file)), key_(std::move(key)) {}

SnapshotVault::~SnapshotVault() = default;

base::Result<std::unique_ptr<SnapshotVault>, VaultError> SnapshotVault::create(std::filesystem::path file,
                                                                              std::span<const uint8_t> key) {
    if (key.size() != kVaultKeySize || !base::ensure_sodium()) return base::fail(VaultError::KeyInvalid);
    GuardedMemory guarded(kVaultKeySize);
    std::memcpy(guarded.data(), key.data(), kVaultKeySize);
    guarded.no_access();
    return std::unique_ptr<SnapshotVault>(new SnapshotVault(std::move(file), std::move(guarded)));
}

// The whole file, read straight into guarded memory (it is decrypted in place there).
static base::Result<GuardedMemory, VaultError> read_snapshot_file(const std::filesystem::path& path) {
    auto fd = base::open_regular_file(path, base::FollowLinks::No);
    if (!fd) return base::fail(fd.error().kind == base::FileErrorKind::Io ? VaultError::Io : VaultError::Damaged);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return base::fail(VaultError::Io);
    const auto size = static_cast<size_t>(st.st_size);
    if (size > kMaxSnapshotFile) return base::fail(VaultError::Damaged);
    GuardedMemory block(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd->get(), block.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(VaultError::Io);
        if (n == 0) return base::fail(VaultError::Damaged);  // shrank under us: not a snapshot we wrote
        done += static_cast<size_t>(n);
    }
    uint8_t extra = 0;
    if (::read(fd->get(), &extra, 1) != 0) return base::fail(VaultError::Damaged);  // grew under us
    return block;
}

base::Result<void, VaultError> SnapshotVault::load() {
    GuardedMemory block = TRY(read_snapshot_file(file_));
    uint8_t* bytes = block.data();
    if (block.size() < kPrefixSize + kTagSize) return base::fail(VaultError::Damaged);
    if (std::memcmp(bytes, kMagic.data(), kMagic.size()) != 0 || get_u32(bytes + 8) != kFormatVersion ||
        get_u32(bytes + 12) != kCipherXChaCha20Poly1305)
        return base::fail(VaultError::Damaged);

    const size_t sealed_size = block.size() - kPrefixSize;
    unsigned long long body_size = 0;
    key_.read_only();
    int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(bytes + kPrefixSize, &body_size, nullptr, bytes + kPrefixSize,
                                                            sealed_size, bytes, kHeaderSize, bytes + kHeaderSize,
                                                            key_.data());
    key_.no_access();
    if (opened != 0 || body_size != sealed_size - kTagSize) return base::fail(VaultError::Damaged);

    Clients clients = TRY(parse_body(std::span<const uint8_t>(bytes + kPrefixSize, body_size)));
    std::lock_guard changing(changes_);
    std::lock_guard lock(mutex_);
    clients_ = std::move(clients);
    spare_ = GuardedMemory();
    body_ = std::move(block);  // the views in clients_ stay valid: the block does not move
    return {};
}

base::Result<SnapshotVault::Clients, VaultError> SnapshotVault::parse_body(std::span<const uint8_t> body) const {
    BodyReader reader(body);
    uint32_t client_count = 0;
    if (!reader.u32(client_count)) return base::fail(VaultError::Damaged);
    Clients clients;
    for (uint32_t c = 0; c < client_count; ++c) {
        std::span<const uint8_t> path;
        uint32_t entry_count = 0;
        if (!reader.bytes(path) || !reader.u32(entry_count)) return base::fail(VaultError::Damaged);
        // Sorted and unique on disk: anything else was not written by commit().
        if (!clients.empty() && std::prev(clients.end())->first >= as_view(path))
            return base::fail(VaultError::Damaged);
        Client& client = clients.emplace_hint(clients.end(), as_view(path), Client{})->second;
        for (uint32_t e = 0; e < entry_count; ++e) {
            std::span<const uint8_t> key, value;
            if (!reader.bytes(key) || !reader.bytes(value)) return base::fail(VaultError::Damaged);
            if (!client.entries.empty() && std::prev(client.entries.end())->first >= as_view(key))
                return base::fail(VaultError::Damaged);
            client.entries.emplace_hint(client.entries.end(), as_view(key), Entry{value, nullptr});
        }
    }
    if (!reader.at_end()) return base::fail(VaultError::Damaged);
    return clients;
}

void SnapshotVault::create_client(std::string_view path) {
    std::lock_guard changing(changes_);
    std::lock_guard lock(mutex_);
    if (auto it = clients_.find(path); it != clients_.end()) {
        it->second.loaded = true;
        return;
    }
    auto own = std::make_unique<GuardedMemory>(path.size());
    if (!path.empty()) std::memcpy(own->data(), path.data(), path.size());
    std::string_view stored(reinterpret_cast<const char*>(own->data()), path.size());
    Client client;
    client.loaded = true;
    client.own_path = std::move(own);
    clients_.emplace(stored, std::move(client));
}

base::Result<void, VaultError> SnapshotVault::load_client(std::string_view path) {
    std::lock_guard changing(changes_);
    std::lock_guard lock(mutex_);
    auto it = clients_.find(path);
    if (it == clients_.end()) return base::fail(VaultError::ClientMissing);
    it->second.loaded = true;
    return {};
}

SnapshotVault::Client* SnapshotVault::loaded_client(std::string_view path) {
    auto it = clients_.find(path);
    if (it == clients_.end() || !it->second.loaded) return nullptr;
    return &it->second;
}

base::Result<void, VaultError> SnapshotVault::insert(std::string_view client_path, std::string_view key,
                                                     std::span<const uint8_t> value) {
    constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
    if (key.size() > kMax || value.size() > kMax) return base::fail(VaultError::TooLarge);
    auto own = std::make_unique<GuardedMemory>(key.size() + value.size());
    if (!key.empty()) std::memcpy(own->data(), key.data(), key.size());
    if (!value.empty()) std::memcpy(own->data() + key.size(), value.data(), value.size());
    std::string_view stored_key(reinterpret_cast<const char*>(own->data()), key.size());
    std::span<const uint8_t> stored_value(own->data() + key.size(), value.size());

    std::lock_guard changing(changes_);
    std::lock_guard lock(mutex_);
    Client* client = loaded_client(client_path);
    if (!client) return base::fail(VaultError::ClientMissing);
    if (auto it = client->entries.find(key); it != client->entries.end()) {
        // Re-key the node onto the new block before the old block goes.
        auto node = client->entries.extract(it);
        node.key() = stored_key;
        node.mapped() = Entry{stored_value, std::move(own)};
        client->entries.insert(std::move(node));
    } else {
        client->entries.emplace(stored_key, Entry{stored_value, std::move(own)});
    }
    return {};
}

base::Result<std::optional<base::SecureBytes>, VaultError> SnapshotVault::get(std::string_view client_path,
                                                                             std::string_view key) {
    std::lock_guard lock(mutex_);
    Client* client = loaded_client(client_path);
    if (!client) return base::fail(VaultError::ClientMissing);
    auto it = client->entries.find(key);
    if (it == client->entries.end()) return std::optional<base::SecureBytes>();
    return std::optional<base::SecureBytes>(base::SecureBytes(it->second.value));
}

base::Result<bool, VaultError> SnapshotVault::visit(std::string_view client_path, std::string_view key,
                                                   const std::function<void(std::span<const uint8_t>)>& read) {
    std::lock_guard lock(mutex_);
    Client* client = loaded_client(client_path);
    if (!client) return base::fail(VaultError::ClientMissing);
    auto it = client->entries.find(key);
    if (it == client->entries.end()) return false;
    read(it->second.value);
    return true;
}

base::Result<std::optional<base::SecureBytes>, VaultError> SnapshotVault::remove(std::string_view client_path,
                                                                                std::string_view key) {
    std::lock_guard changing(changes_);
    std::lock_guard lock(mutex_);
    Client* client = loaded_client(client_path);
    if (!client) return base::fail(VaultError::ClientMissing);
    auto it = client->entries.find(key);
    if (it == client->entries.end()) return std::optional<base::SecureBytes>();
    base::SecureBytes removed(it->second.value);
    client->entries.erase(it);
    return std::optional<base::SecureBytes>(std::move(removed));
}

size_t SnapshotVault::body_size() const {
    size_t size = 4;
    for (const auto& [path, client] : clients_) {
        size += 4 + path.size() + 4;
        for (const auto& [key, entry] : client.entries) size += 4 + key.size() + 4 + entry.value.size();
    }
    return size;
}

void SnapshotVault::write_body(uint8_t* out) const {
    put_u32(out, static_cast<uint32_t>(clients_.size()));
    for (const auto& [path, client] : clients_) {
        put_bytes(out, path.data(), path.size());
        put_u32(out, static_cast<uint32_t>(client.entries.size()));
        for (const auto& [key, entry] : client.entries) {
            put_bytes(out, key.data(), key.size());
            put_bytes(out, entry.value.data(), entry.value.size());
        }
    }
}

// Points every client and entry at its place in the freshly committed body (written by
// write_body in this same order) and lets the blocks of changed entries go.
void SnapshotVault::adopt(GuardedMemory body) {
    const uint8_t* at = body.data() + 4;
    auto skip_to_bytes = [&at](size_t size) {
        const uint8_t* start = at + 4;
        at = start + size;
        return start;
    };
    Clients fresh;
    while (!clients_.empty()) {
        auto client = clients_.extract(clients_.begin());
        client.key() = std::string_view(reinterpret_cast<const char*>(skip_to_bytes(client.key().size())),
                                        client.key().size());
        at += 4;  // entry count
        Entries& old_entries = client.mapped().entries;
        Entries entries;
        while (!old_entries.empty()) {
            auto entry = old_entries.extract(old_entries.begin());
            entry.key() = std::string_view(reinterpret_cast<const char*>(skip_to_bytes(entry.key().size())),
                                           entry.key().size());
            size_t value_size = entry.mapped().value.size();
            entry.mapped().value = std::span<const uint8_t>(skip_to_bytes(value_size), value_size);
            entry.mapped().own.reset();
            entries.insert(entries.end(), std::move(entry));
        }
        client.mapped().entries = std::move(entries);
        client.mapped().own_path.reset();
        fresh.insert(fresh.end(), std::move(client));
    }
    clients_ = std::move(fresh);
    spare_ = std::exchange(body_, std::move(body));  // wiped by the caller, once no view is left in it
}

GuardedMemory SnapshotVault::take_block(size_t size) {
    if (spare_.capacity() >= size && spare_.capacity() <= 2 * size + 4096) {
        GuardedMemory block = std::move(spare_);
        block.resize(size);
        return block;
    }
    spare_ = GuardedMemory();
    return GuardedMemory(size, size + size / 4);  // room to grow before the next allocation
}

base::Result<void, VaultError> SnapshotVault::commit() {
    std::lock_guard changing(changes_);
    std::unique_lock lock(mutex_);
    size_t size = body_size();
    GuardedMemory body = take_block(size);
    write_body(body.data());
    // Nothing below reads the maps or the blocks they view until adopt(), and nothing can
    // change them while `changes_` is held: readers go on during the write and the flushes.
    lock.unlock();

    // Sealed bytes only: an uninitialised block, every byte of which is written below.
    const size_t file_size = kPrefixSize + size + kTagSize;
    if (sealed_capacity_ < file_size || sealed_capacity_ > 2 * file_size + 4096) {
        sealed_.reset();
        sealed_capacity_ = file_size + file_size / 4;
        sealed_ = std::make_unique_for_overwrite<uint8_t[]>(sealed_capacity_);
    }
    uint8_t* out = sealed_.get();
    write_header(out);
    randombytes_buf(out + kHeaderSize, kNonceSize);
    unsigned long long sealed_size = 0;
    key_.read_only();
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + kPrefixSize, &sealed_size, body.data(), body.size(), out,
                                               kHeaderSize, nullptr, out + kHeaderSize, key_.data());
    key_.no_access();
    const bool written =
        sealed_size == size + kTagSize &&
        base::write_file_atomic(file_, std::string_view(reinterpret_cast<const char*>(out), file_size), 0600);
    lock.lock();
    if (!written) {
        body.wipe();
        spare_ = std::move(body);
        return base::fail(VaultError::Io);
    }
    adopt(std::move(body));
    lock.unlock();
    spare_.wipe();  // only commits use the spare, and `changes_` is still held
    return {};
}

}  // namespace storage
