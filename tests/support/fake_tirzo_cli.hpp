#pragma once
// A stand-in for the agent runtime's command-line tool: a manifest whose `node` is /bin/sh
// and whose `cli` is a script that records each run (argv, environment, where stdin and
// stderr lead) and answers per action with a scripted reply, or hangs until released,
// writes only to stderr, or exits 3 after its reply. By default every run also leaves a
// grandchild behind that keeps the run's stderr open for a minute in a session of its own
// (setsid), as a daemon that the real tool starts would.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace support {

class FakeTirzoCli {
public:
    enum class Behaviour {
        reply,             // prints the reply, exits 0
        exit3,             // prints the reply, exits 3
        stderr_only,       // prints the reply on stderr only, exits 1
        hang,              // waits until release(), then prints the reply
        reply_then_hang,   // prints the reply, then waits until release() before it exits
        hang_first,        // the first run of the action hangs, later ones reply
        flood,             // writes to stdout for ever
        daemon,            // starts a stand-in daemon in a session of its own (setsid), then replies
        // starts a stand-in daemon in the run's session and replies; the daemon calls setsid
        // (keeping its pid) once the run has exited and been reaped, the usual daemonising
        // order at its latest
        daemon_setsid_after_exit,
    };

    explicit FakeTirzoCli(bool leave_grandchild = true);
    ~FakeTirzoCli();  // releases every hanging run

    const std::filesystem::path& folder() const { return dir_.path(); }
    std::filesystem::path cli() const { return dir_.path() / "cli.sh"; }
    // A manifest beside the script, with absolute "node" and "cli".
    std::filesystem::path manifest() const { return dir_.path() / "bundled-runtime.json"; }
    // Writes HOME/.vorlan/tools/bundled-runtime.json naming /bin/sh and the script.
    void install_for_user(const std::filesystem::path& home) const;

    // How later runs of ACTION (the word after "runtime-daemon") behave.
    void script(const std::string& action, const std::string& reply, Behaviour behaviour = Behaviour::reply) const;
    // Lets every hanging run go on to its reply.
    void release() const;

    struct Call {
        std::vector<std::string> argv;  // the script's own arguments ("runtime-daemon", ...)
        std::map<std::string, std::string> env;
        std::vector<std::string> env_names;  // in order, repeats kept
        std::string stdin_target;   // where fd 0 led ("/dev/null", "pipe:[…]")
        std::string stderr_target;  // where fd 2 led
        bool hanging = false;
        int pid = 0;         // the run's own process (the script)
        int grandchild = 0;  // the one it leaves holding stderr, when it does
        int daemon = 0;      // the stand-in daemon a "daemon" run started
    };
    std::vector<Call> calls() const;
    // Runs that are hanging now.
    std::size_t hanging() const;

    // The JSON text of a manifest naming these two paths.
    static std::string manifest_json(const std::string& node, const std::string& cli);

private:
    TempDir dir_{"zorva-fake-tirzo"};
};

}  // namespace support
