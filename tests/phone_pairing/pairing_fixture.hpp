/*
 * Gives each test a vault with an in-memory secret backend, and builders that turn a small number
 * into a well-formed phone id, device id or public key. The raw helpers open the vault again on
 * each call and so go around the pairing code, which lets a test plant or inspect stored bytes.
 */
#pragma once
// A pairing state over a vault of its own in a temporary state folder, with raw access to
// the vault's records and its commit count, as the vault tests and the seal tests need.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "storage/storage_support.hpp"
#include "support/temp_dir.hpp"
#include "zorva/phone_pairing/desktop.hpp"

namespace phone_pairing_test {

inline std::string phone_id(unsigned n) { return fmt::format("phone_{:032x}", n); }
inline std::string device_id(unsigned n) { return fmt::format("device_{:032x}", n); }
// N goes into the first four bytes, lowest first, so different numbers give different keys: 900 is
// 0x384 and starts 84 03 00 00.
inline std::string key_text(unsigned n) {
    phone_pairing::PublicKey key{};
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    key[31] = 0x5a;
    return base::base64url_encode_unpadded(key);
}

struct PairingVault {
    support::TempDir dir{"zorva-phone-pairing"};
    std::shared_ptr<storage_test::MemorySecretBackend> secrets = std::make_shared<storage_test::MemorySecretBackend>();
    std::shared_ptr<phone_pairing::PhonePairingState> state =
        phone_pairing::new_phone_pairing_state(dir.path() / "state", secrets, std::string(32, 'c'));

    std::shared_ptr<storage::NativeState> open() const {
        auto opened = storage::open_native_state(state->root, state->label, phone_pairing::kVaultPurpose);
        EXPECT_TRUE(opened);
        return opened->state;
    }
    // A failed read and a missing key both come back as nullopt.
    std::optional<std::string> get(std::string_view key) const {
        auto value = storage::native_state_get(*open(), key);
        if (!value || !*value) return std::nullopt;
        return std::string(base::as_text((*value)->view()));
    }
    void put(std::string_view key, std::string_view bytes) const {
        auto vault = open();
        ASSERT_TRUE(storage::native_state_put(*vault, key, base::as_bytes(bytes)));
        ASSERT_TRUE(storage::native_state_commit(*vault));
    }
    // How many commits (a new snapshot renamed into place) WORK made.
    template <class Work>
    int commits_during(Work&& work) const {
        // Found before the watch is added, since snapshot() opens the vault itself.
        std::filesystem::path file = snapshot();
        int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd, 0);
        // The folder is watched, not the file: a rename puts a new inode in place, and a watch on
        // the old file would not follow it.
        EXPECT_GE(::inotify_add_watch(fd, file.parent_path().c_str(), IN_MOVED_TO), 0);
        work();
        int commits = 0;
        alignas(inotify_event) char buffer[16384];
        // The descriptor doesn't block, so read fails once the queue is empty and that ends the
        // loop.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len && file.filename() == event->name) ++commits;
                // Events vary in size: a fixed header, then len bytes of padded name.
                at += sizeof(inotify_event) + event->len;
            }
        ::close(fd);
        return commits;
    }
    std::filesystem::path snapshot() const { return open()->snapshot_path(); }
};

}  // namespace phone_pairing_test
