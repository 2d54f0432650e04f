#pragma once
// An agent runtime daemon's home folder as the exchange files find it: "home" beside the
// daemon's "clients" folder, in a temporary folder of its own, with planters that put a
// link, a file or a FIFO where a level of the exchange path belongs ("vorlan-lanes", the
// resolution folder, or a file in it), as the agent's side of the exchange could.
//
//   support::DaemonHome daemon;
//   daemon.plant(support::DaemonHome::Lanes, support::DaemonHome::Fifo);
//   daemon.register_in(daemons, checkout);   // the project's daemon entry, clients folder here
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "zorva/tirzo_daemon/daemons.hpp"
#include "zorva/tirzo_daemon/project_key.hpp"

namespace support {

class DaemonHome {
public:
    enum Level { Home, Lanes, Resolution };
    enum Thing { Link, File, Fifo, LinkToFolder };

    explicit DaemonHome(std::string resolution_id = "dres_" + std::string(32, 'a'))
        : id_(std::move(resolution_id)) {
        std::filesystem::create_directories(clients());
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(outside());
    }

    std::filesystem::path home() const { return dir_.path() / "daemon" / "home"; }
    std::filesystem::path clients() const { return dir_.path() / "daemon" / "clients"; }
    // Enters a daemon of PROJECT (keyed as the daemons are) whose registration folder is
    // this home's clients folder, as if its daemon had been ensured.
    void register_in(tirzo_daemon::TirzoDaemons& daemons, const std::filesystem::path& project) const {
        tirzo_daemon::DaemonEntry entry;
        entry.clientsDir = clients();
        entry.projectPath = project;
        std::lock_guard lock(daemons.daemons_mutex);
        daemons.daemons[tirzo_daemon::project_key(project)] = std::move(entry);
    }
    std::filesystem::path lanes() const { return home() / "vorlan-lanes"; }
    std::filesystem::path resolution() const { return lanes() / id_; }
    const std::string& id() const { return id_; }
    // A folder outside the home that links lead to; nothing must ever be written there.
    std::filesystem::path outside() const { return dir_.path() / "outside"; }
    std::filesystem::path path_of(Level level) const {
        return level == Home ? home() : level == Lanes ? lanes() : resolution();
    }

    // Makes every folder above LEVEL and puts THING at LEVEL (replacing what was there).
    void plant(Level level, Thing thing) const { plant_at(path_of(level), thing); }
    // The same at any path: a file of the resolution folder, for instance.
    void plant_at(const std::filesystem::path& at, Thing thing) const {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::remove_all(at);
        switch (thing) {
            case Link: std::filesystem::create_symlink(outside() / "target-file", at); break;
            case LinkToFolder: std::filesystem::create_directory_symlink(outside(), at); break;
            case File: std::ofstream(at) << "not a folder"; break;
            case Fifo: ::mkfifo(at.c_str(), 0600); break;
        }
    }
    void write(const std::filesystem::path& at, const std::string& content) const {
        std::filesystem::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary | std::ios::trunc) << content;
    }
    // The daemon's identity files for a daemon started with the relay ENDPOINT and TLS.
    void write_identity(const std::string& endpoint, bool tls, const std::string& server_id = "srv-1_A",
                        const std::string& public_key = std::string(43, 'A') + "=") const {
        write(home() / "config.json", R"({"daemon":{"relay":{"enabled":true,"endpoint":")" + endpoint +
                                          R"(","useTls":)" + (tls ? "true" : "false") + "}}}");
        write(home() / "server-id", server_id + "\n");
        write(home() / "daemon-keypair.json", R"({"publicKeyB64":")" + public_key + R"(","secretKeyB64":"c2VjcmV0"})");
    }
    enum Spoil { Oversized, Unparsable, RelayOff, OtherRelay, FifoConfig };
    // One of the ways the files go wrong, over what write_identity left.
    void spoil_identity(Spoil spoil) const {
        const auto config = home() / "config.json";
        switch (spoil) {
            case Oversized: write(config, std::string(65537, ' ')); break;
            case Unparsable: write(config, "{\"daemon\":"); break;
            case RelayOff: write(config, R"({"daemon":{"relay":{"enabled":false}}})"); break;
            case OtherRelay: write(config, R"({"daemon":{"relay":{"enabled":true,"endpoint":"other.example.test:443","useTls":true}}})"); break;
            case FifoConfig: plant_at(config, Fifo); break;
        }
    }
    // Everything below the outside folder, so a test can check nothing arrived there.
    std::size_t outside_entries() const {
        std::size_t n = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(outside()); it != decltype(it)(); ++it) ++n;
        return n;
    }

private:
    TempDir dir_{"zorva-daemon-home"};
    std::string id_;
};

}  // namespace support
