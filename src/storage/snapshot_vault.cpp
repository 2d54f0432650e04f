#include "snapshot_vault.hpp"

#include <sodium.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "zorva/base/files.hpp"
#include "zorva/storage/parallel_seal.hpp"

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

// The body is sealed in parts, each made and encrypted by one of a few threads while the
// file is written in order as the parts are ready (the disk works on the first parts while
// the later ones are sealed). A multiple of the ChaCha20 block.
constexpr size_t kSealPart = 256 * 1024;
static_assert(kSealPart % 64 == 0);

// Writes bytes [from, to) of a field that starts at `at` in the body, clipped to the part
// being made: a part starts and ends anywhere in a field.
class ClippedWriter {
public:
    ClippedWriter(uint8_t* body, size_t from, size_t to, size_t at) : body_(body), from_(from), to_(to), at_(at) {}

    void bytes(const void* source, size_t size) {
        const size_t lo = std::max(at_, from_), hi = std::min(at_ + size, to_);
        if (lo < hi) std::memcpy(body_ + lo, static_cast<const uint8_t*>(source) + (lo - at_), hi - lo);
        at_ += size;
    }
    void u32(uint32_t value) {
        const std::array<uint8_t, 4> big_endian = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                                   static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        bytes(big_endian.data(), big_endian.size());
    }
    void sized(const void* source, size_t size) {
        u32(static_cast<uint32_t>(size));
        bytes(source, size);
    }
    [[nodiscard]] bool full() const { return at_ >= to_; }

private:
    uint8_t* body_;
    size_t from_, to_, at_;
};

}  // namespace

// One field group of the body, where it starts: the client count, a client's path and entry
// count, or an entry's key and value. Views into the maps' blocks, valid while `changes_`
// is held.
struct SnapshotVault::BodyItem {
    enum class Kind : uint8_t { ClientCount, Client, Entry };
    size_t offset;
    Kind kind;
    uint32_t count;
    std::string_view name;
    std::span<const uint8_t> value;
};

// The seal's fill: the body bytes [from, to), from the item they start in on.
void SnapshotVault::fill_body(const void* context, uint8_t* body, size_t from, size_t to) {
    using Item = BodyItem;
    const auto& items = *static_cast<const std::vector<Item>*>(context);
    auto it = std::upper_bound(items.begin(), items.end(), from,
                               [](size_t at, const Item& item) { return at < item.offset; });
    --it;  // the first item starts at 0
    ClippedWriter out(body, from, to, it->offset);
    for (; it != items.end() && !out.full(); ++it) {
        switch (it->kind) {
        case Item::Kind::ClientCount:
            out.u32(it->count);
            break;
        case Item::Kind::Client:
            out.sized(it->name.data(), it->name.size());
            out.u32(it->count);
            break;
        case Item::Kind::Entry:
            out.sized(it->name.data(), it->name.size());
            out.sized(it->value.data(), it->value.size());
            break;
        }
    }
}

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
        if (!clients.empty() && std::prev(clients.end())->first.text >= as_view(path))
            return base::fail(VaultError::Damaged);
        Client& client = clients.emplace_hint(clients.end(), as_view(path), Client{})->second;
        for (uint32_t e = 0; e < entry_count; ++e) {
            std::span<const uint8_t> key, value;
            if (!reader.bytes(key) || !reader.bytes(value)) return base::fail(VaultError::Damaged);
            if (!client.entries.empty() && std::prev(client.entries.end())->first.text >= as_view(key))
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

// Lays the body out, item by item in the file's order, and answers its size. Reads the maps
// only: the caller holds `changes_`.
size_t SnapshotVault::lay_out_body() {
    layout_.clear();
    layout_.push_back({0, BodyItem::Kind::ClientCount, static_cast<uint32_t>(clients_.size()), {}, {}});
    size_t at = 4;
    for (const auto& [path, client] : clients_) {
        layout_.push_back({at, BodyItem::Kind::Client, static_cast<uint32_t>(client.entries.size()), path.text, {}});
        at += 4 + path.text.size() + 4;
        for (const auto& [key, entry] : client.entries) {
            layout_.push_back({at, BodyItem::Kind::Entry, 0, key.text, entry.value});
            at += 4 + key.text.size() + 4 + entry.value.size();
        }
    }
    return at;
}

// Points every client and entry at its place in the freshly committed body (written in this
// same order), lets the blocks of changed entries go, and wipes in the old body every byte
// the new one does not hold too (the entries replaced or removed since it was adopted).
void SnapshotVault::adopt(GuardedMemory body) {
    const uint8_t* at = body.data() + 4;
    auto skip_to_bytes = [&at](size_t size) {
        const uint8_t* start = at + 4;
        at = start + size;
        return start;
    };
    // What still views the old body lies in it in map order: the body was written in that
    // order, and the order of names that stay never changes. Everything between is wiped.
    uint8_t* const old_begin = body_.data();
    uint8_t* const old_end = old_begin + body_.size();
    uint8_t* kept_to = old_begin;
    bool in_order = true;
    auto keep = [&](const uint8_t* from, const uint8_t* to) {
        if (from < kept_to || to > old_end) {
            in_order = false;
            return;
        }
        auto* gap_end = const_cast<uint8_t*>(from);
        if (gap_end > kept_to) sodium_memzero(kept_to, static_cast<size_t>(gap_end - kept_to));
        kept_to = const_cast<uint8_t*>(to);
    };
    for (auto& [path, client] : clients_) {
        if (!client.own_path && in_order)
            keep(reinterpret_cast<const uint8_t*>(path.text.data()) - 4,
                 reinterpret_cast<const uint8_t*>(path.text.data()) + path.text.size() + 4);
        path.text = std::string_view(reinterpret_cast<const char*>(skip_to_bytes(path.text.size())), path.text.size());
        at += 4;  // entry count
        client.own_path.reset();
        for (auto& [key, entry] : client.entries) {
            if (!entry.own && in_order)
                keep(reinterpret_cast<const uint8_t*>(key.text.data()) - 4, entry.value.data() + entry.value.size());
            key.text = std::string_view(reinterpret_cast<const char*>(skip_to_bytes(key.text.size())), key.text.size());
            const size_t value_size = entry.value.size();
            entry.value = std::span<const uint8_t>(skip_to_bytes(value_size), value_size);
            entry.own.reset();
        }
    }
    if (!in_order) {
        body_.wipe();  // not laid out as expected: keep nothing
    } else if (old_end > kept_to) {
        sodium_memzero(kept_to, static_cast<size_t>(old_end - kept_to));
    }
    spare_ = std::exchange(body_, std::move(body));
}

// Encodes and writes the snapshot: the header and a fresh nonce, then the body made and
// sealed in parts (see ParallelSeal) and written in order as the parts are ready, and the
// tag, through a temporary file. BODY is the block the body is made in, of its exact size;
// lay_out_body() has laid it out.
bool SnapshotVault::encode_and_seal_into_file(GuardedMemory& body) {
    // Sealed bytes only, no secret: an uninitialised block, kept from commit to commit like
    // the body, every byte of which is written before it is handed on.
    const size_t file_size = kPrefixSize + body.size() + kTagSize;
    if (sealed_capacity_ < file_size || sealed_capacity_ > 2 * file_size + 64 * 1024) {
        sealed_.reset();
        sealed_capacity_ = file_size + file_size / 4;
        sealed_ = std::make_unique_for_overwrite<uint8_t[]>(sealed_capacity_);
    }
    // The seal's secrets (a subkey among them) live in a guarded block of their own, kept
    // from commit to commit and wiped as each ends, once the crew's threads have left the
    // seal.
    if (!seal_state_.data()) seal_state_ = GuardedMemory(sizeof(SealSecrets) + alignof(SealSecrets));
    void* place = seal_state_.data();
    size_t room = seal_state_.size();
    auto* secrets = new (std::align(alignof(SealSecrets), sizeof(SealSecrets), place, room)) SealSecrets;
    static_assert(std::is_trivially_destructible_v<SealSecrets>);
    struct Wipe {
        GuardedMemory& block;
        ~Wipe() { block.wipe(); }
    } wipe_state{seal_state_};

    uint8_t* out = sealed_.get();
    write_header(out);
    randombytes_buf(out + kHeaderSize, kNonceSize);
    std::optional<ParallelSeal> seal;
    {
        struct Close {
            GuardedMemory& key;
            ~Close() { key.no_access(); }
        } close_key{key_};
        key_.read_only();
        seal.emplace(seal_crew_, *secrets, key_.data(), out + kHeaderSize, std::span<const uint8_t>(out, kHeaderSize),
                     body.data(), out + kPrefixSize, body.size(), &SnapshotVault::fill_body, &layout_, kSealPart,
                     parallel_seal_threads(body.size(), kSealPart));
    }

    bool first = true;
    auto next = [&]() -> std::optional<std::span<const uint8_t>> {
        const std::span<const uint8_t> run = seal->next();
        if (!first) return run;  // empty once the tag is out
        first = false;
        return std::span<const uint8_t>(out, kPrefixSize + run.size());  // the header and nonce first
    };
    return base::write_file_atomic_pieces(file_, 0600, next).has_value();
}

GuardedMemory SnapshotVault::take_block(size_t size) {
    if (spare_.capacity() >= size && spare_.capacity() <= 2 * size + 4096) {
        GuardedMemory block = std::move(spare_);
        // The seal makes every byte up to SIZE anew; what lies beyond goes now.
        if (block.size() > size) sodium_memzero(block.data() + size, block.size() - size);
        block.resize(size);
        return block;
    }
    spare_ = GuardedMemory();
    return GuardedMemory(size, size + size / 4);  // room to grow before the next allocation
}

base::Result<void, VaultError> SnapshotVault::commit() {
    std::lock_guard changing(changes_);
    std::unique_lock lock(mutex_);
    GuardedMemory body = take_block(lay_out_body());
    // Encoding reads the maps and the blocks they view, and nothing can change them while
    // `changes_` is held, so readers go on while the body is encoded, sealed, written and
    // flushed; only adopt() changes the maps.
    lock.unlock();

    const bool written = encode_and_seal_into_file(body);
    lock.lock();
    if (!written) {
        body.wipe();
        spare_ = std::move(body);
        return base::fail(VaultError::Io);
    }
    adopt(std::move(body));
    return {};
}

}  // namespace storage
