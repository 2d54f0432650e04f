/*
 * Builds a daemon's identity from three files in its home directory and the password the caller
 * hands over. The configuration comes first and must show the relay switched on and equal to the
 * app's; only then are the server id and the public key read. Each file is loaded whole, up to a
 * size limit, into a buffer that is wiped when freed, and the JSON ones are decoded into small
 * records. The first check that fails ends the work with a code and a message for the user.
 */
#include "zorva/tirzo_daemon/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zorva/base/files.hpp"
#include "zorva/base/json_record.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"

namespace tirzo_daemon {
namespace {

// The files may hold members the records below don't name; these are skipped, so other settings
// don't make a file unreadable.
constexpr base::json::RecordPolicy kIgnoreUnknown{base::json::UnknownFields::Ignore, true};

// Optional fields keep "absent" apart from a value: read_daemon_identity takes a missing enabled
// as off, and a missing endpoint or useTls as a mismatch.
struct DaemonRelaySection {
    std::optional<bool> enabled;
    std::optional<std::string> endpoint;
    std::optional<bool> useTls;
};
struct DaemonConfigSection {
    std::optional<DaemonRelaySection> relay;
};
struct DaemonConfigFile {
    DaemonConfigSection daemon;
};
struct DaemonKeyPairPublic {
    std::string publicKeyB64;
};

namespace bj = base::json;

// The pointer is never read; its type alone picks the overload for a record.
constexpr auto json_record(const DaemonRelaySection*) {
    using R = DaemonRelaySection;
    return bj::record<R>("struct DaemonRelaySection", bj::field("enabled", &R::enabled),
                         bj::field("endpoint", &R::endpoint), bj::field("useTls", &R::useTls))
        .with(kIgnoreUnknown);
}
constexpr auto json_record(const DaemonConfigSection*) {
    return bj::record<DaemonConfigSection>("struct DaemonConfigSection", bj::field("relay", &DaemonConfigSection::relay))
        .with(kIgnoreUnknown);
}
constexpr auto json_record(const DaemonConfigFile*) {
    return bj::record<DaemonConfigFile>("struct DaemonConfigFile", bj::field("daemon", &DaemonConfigFile::daemon))
        .with(kIgnoreUnknown);
}
constexpr auto json_record(const DaemonKeyPairPublic*) {
    return bj::record<DaemonKeyPairPublic>("struct DaemonKeyPairPublic",
                                           bj::field("publicKeyB64", &DaemonKeyPairPublic::publicKeyB64))
        .with(kIgnoreUnknown);
}

// Every text the document holds (the key file may carry the private key beside the public
// one) is zeroed before the document goes.
void wipe_strings(base::json::Value& value) {
    // Goes down through arrays and objects. Member names are overwritten too, so nothing can be
    // looked up in the document afterwards.
    if (value.is_string()) {
        base::wipe(value.as_string());
    } else if (value.is_array()) {
        for (auto& element : value.as_array()) wipe_strings(element);
    } else if (value.is_object()) {
        for (auto& member : value.as_object()) {
            base::wipe(member.key);
            wipe_strings(member.value);
        }
    }
}

template <class T>
std::optional<T> parse_file(const base::SecureBytes& bytes) {
    // A view into the caller's buffer, not a copy, so the file's text isn't duplicated before
    // parsing.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto parsed = base::json::parse(text);
    if (!parsed) return std::nullopt;
    auto record = base::json::decode<T>(*parsed);
    // Has to come after decode, which reads these strings, and before the test below, so that a
    // document that didn't fit the record is wiped as well.
    wipe_strings(*parsed);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// One answer for a file that is missing, too large or malformed, so the caller can't tell which of
// them it was.
IdentityRefusal unreadable_identity() {
    return {"daemon_unreadable", "The app couldn't read the project's agent runtime's identity."};
}

}  // namespace

// Gives the whole file, or nothing if it can't be opened, isn't a regular file, is too large or
// fails while being read. An empty file is no failure here: it gives an empty buffer, and the
// callers' own checks decide.
std::optional<base::SecureBytes> read_daemon_file(const std::filesystem::path& path) {
    auto fd = base::open_regular_file(path, base::FollowLinks::Yes);
    if (!fd) return std::nullopt;
    struct stat st {};
    // The negative test comes before the cast, which would turn a negative size into a huge one. A
    // file already too large is refused before the buffer is allocated.
    if (::fstat(fd->get(), &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxDaemonFileBytes)
        return std::nullopt;
    // One byte of room past the limit tells a file that grew after the size check.
    base::SecureBytes bytes = base::SecureBytes::zeroed(kMaxDaemonFileBytes + 1);
    std::size_t filled = 0;
    // read may return fewer bytes than asked for, so the loop goes on until end of file or a full
    // buffer. A call interrupted by a signal is simply repeated.
    while (filled < bytes.size()) {
        ssize_t n = ::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;  // the buffer wipes itself on the way out
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // A file of exactly the limit passes, since the spare byte stays unfilled; one byte more fills
    // the buffer and is refused.
    if (filled > kMaxDaemonFileBytes) return std::nullopt;
    bytes.resize(filled);  // zeroes the room given back
    return bytes;
}

base::Result<DaemonIdentity, IdentityRefusal> read_daemon_identity(const std::filesystem::path& daemon_home,
                                                                   base::SecureString password,
                                                                   const RelayTarget& relay) {
    // Every early return drops PASSWORD, whose buffer is wiped as it is freed.
    auto config_bytes = read_daemon_file(daemon_home / "config.json");
    if (!config_bytes) return base::fail(unreadable_identity());
    auto config = parse_file<DaemonConfigFile>(*config_bytes);
    if (!config)
        return base::fail(IdentityRefusal{"daemon_unreadable",
                                          "The project's agent runtime has a configuration the app couldn't read."});
    // A reference into config, which has to stay alive through the checks below.
    const auto& section = config->daemon.relay;
    if (!section || !section->enabled.value_or(false))
        return base::fail(IdentityRefusal{"relay_off",
                                          "The project's agent runtime was started without the relay. Restart it to "
                                          "reach it from a phone."});
    // The endpoints are compared as plain text, so two spellings of the same relay count as
    // different ones.
    if (!section->endpoint || *section->endpoint != relay.endpoint || !section->useTls ||
        *section->useTls != relay.tls)
        return base::fail(IdentityRefusal{"relay_mismatch",
                                          "The project's agent runtime uses another relay than this app. Restart it "
                                          "to reach it from a phone."});

    auto id_bytes = read_daemon_file(daemon_home / "server-id");
    if (!id_bytes) return base::fail(unreadable_identity());
    std::string_view id_text(reinterpret_cast<const char*>(id_bytes->data()), id_bytes->size());
    // Trimming and the id check then work on valid text. Trimming lets the file end in a newline.
    if (!base::is_valid_utf8(id_text)) return base::fail(unreadable_identity());
    std::string_view server_id = base::trim_white_space(id_text);
    if (!base::is_server_id(server_id)) return base::fail(unreadable_identity());

    auto key_bytes = read_daemon_file(daemon_home / "daemon-keypair.json");
    if (!key_bytes) return base::fail(unreadable_identity());
    auto key = parse_file<DaemonKeyPairPublic>(*key_bytes);
    if (!key || !base::is_base64_key(key->publicKeyB64)) return base::fail(unreadable_identity());

    // server_id only views id_bytes, which goes when this function returns, so the id is copied;
    // the key and the password are moved.
    return DaemonIdentity{std::string(server_id), std::move(key->publicKeyB64), std::move(password)};
}

}  // namespace tirzo_daemon
