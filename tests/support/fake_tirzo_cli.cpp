/*
 * Builds a shell script that stands in for a command-line tool and reads back what each run of it
 * recorded. The script and the test talk only through files in one temporary folder: the test
 * writes a reply and a behaviour word per action, and each run writes its arguments, environment,
 * descriptors and pids into a call folder of its own. A run looks its action up when it starts, so
 * script() must come before the run it is meant for. Runs that hang poll for a release file, which
 * the destructor also creates.
 */
#include "support/fake_tirzo_cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace support {
namespace {

std::string trimmed_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Escapes only the quote and the backslash, which is enough for paths without control characters:
// a"b becomes "a\"b".
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

FakeTirzoCli::FakeTirzoCli(bool leave_grandchild) {
    for (const char* sub : {"calls", "behave", "reply"}) std::filesystem::create_directories(dir_.path() / sub);
    const std::string d = dir_.path().string();
    // Plain POSIX sh and coreutils; every path is baked in, since the run's environment is
    // the one under test.
    std::ofstream script(cli());
    // The manifest names /bin/sh as the node, so the script needs no execute bit, and $2 is the
    // second argument after the script's path: the action. mktemp gives simultaneous runs separate
    // folders, and NUL separators keep arguments with spaces or line feeds whole.
    script << "d='" << d << "'\n"
           << "a=\"$2\"\n"
           << "c=$(/usr/bin/mktemp -d \"$d/calls/call.XXXXXX\")\n"
           << "for x in \"$@\"; do printf '%s\\0' \"$x\"; done > \"$c/argv\"\n"
           << "/usr/bin/env -0 > \"$c/env\"\n"
           << "/usr/bin/readlink /proc/$$/fd/0 > \"$c/stdin\"\n"
           << "/usr/bin/readlink /proc/$$/fd/2 > \"$c/stderr\"\n"
           << "echo $$ > \"$c/pid\"\n";
    // A caller that reads stderr to its end stays blocked after the script exits, until this sleep
    // ends or is killed.
    if (leave_grandchild)  // holds our stderr, in a session of its own
        script << "/usr/bin/setsid /usr/bin/sleep 60 </dev/null >/dev/null &\n"
               << "echo $! > \"$c/grandchild\"\n";
    // An action without a behaviour file just replies. For hang_first, mkdir succeeds for exactly
    // one run, even when several start together; the claim folder stays, so scripting the action
    // again does not make it hang again. The hanging marker comes after argv, env and pid, so a
    // run seen hanging has a complete record.
    script << "mode=$(cat \"$d/behave/$a\" 2>/dev/null || echo reply)\n"
           << "if [ \"$mode\" = hang_first ]; then\n"
           << "  if mkdir \"$d/claimed-$a\" 2>/dev/null; then mode=hang; else mode=reply; fi\n"
           << "fi\n"
           << "case \"$mode\" in\n"
           << "  hang) : > \"$c/hanging\"\n"
           << "        while [ ! -e \"$d/release\" ] && [ -d \"$d\" ]; do /usr/bin/sleep 0.05; done\n"
           << "        rm -f \"$c/hanging\"; cat \"$d/reply/$a\" 2>/dev/null ;;\n"
           << "  reply_then_hang) cat \"$d/reply/$a\" 2>/dev/null; : > \"$c/hanging\"\n"
           << "        while [ ! -e \"$d/release\" ] && [ -d \"$d\" ]; do /usr/bin/sleep 0.05; done ;;\n"
           << "  stderr_only) cat \"$d/reply/$a\" >&2; exit 1 ;;\n"
           << "  flood) exec /usr/bin/cat /dev/zero ;;\n"
           << "  daemon) /usr/bin/setsid /usr/bin/sleep 600 </dev/null >/dev/null 2>&1 &\n"
           << "          echo $! > \"$c/daemon\"; cat \"$d/reply/$a\" 2>/dev/null ;;\n"
           // The daemon leaves the run's session only once the run is gone from /proc (exited
           // and reaped): whoever looks at what the run left finds it still in the session.
           << "  daemon_setsid_after_exit)\n"
           << "    ( while [ -e /proc/$$ ]; do /usr/bin/sleep 0.01; done\n"
           << "      exec /usr/bin/setsid /usr/bin/sleep 600 ) </dev/null >/dev/null 2>&1 &\n"
           << "    echo $! > \"$c/daemon\"; cat \"$d/reply/$a\" 2>/dev/null ;;\n"
           << "  exit3) cat \"$d/reply/$a\"; exit 3 ;;\n"
           << "  *) cat \"$d/reply/$a\" 2>/dev/null ;;\n"
           << "esac\n";
    script.close();
    std::ofstream(manifest()) << manifest_json("/bin/sh", cli().string());
}

// Lets hung scripts finish instead of outliving the test.
FakeTirzoCli::~FakeTirzoCli() { release(); }

std::string FakeTirzoCli::manifest_json(const std::string& node, const std::string& cli) {
    return "{\"vorlan\":{\"node\":" + json_text(node) + ",\"cli\":" + json_text(cli) + "}}\n";
}

void FakeTirzoCli::install_for_user(const std::filesystem::path& home) const {
    std::filesystem::create_directories(home / ".vorlan" / "tools");
    std::ofstream(home / ".vorlan" / "tools" / "bundled-runtime.json") << manifest_json("/bin/sh", cli().string());
}

void FakeTirzoCli::script(const std::string& action, const std::string& reply, Behaviour behaviour) const {
    const char* word = "reply";
    switch (behaviour) {
        case Behaviour::reply: word = "reply"; break;
        case Behaviour::exit3: word = "exit3"; break;
        case Behaviour::stderr_only: word = "stderr_only"; break;
        case Behaviour::hang: word = "hang"; break;
        case Behaviour::hang_first: word = "hang_first"; break;
        case Behaviour::reply_then_hang: word = "reply_then_hang"; break;
        case Behaviour::flood: word = "flood"; break;
        case Behaviour::daemon: word = "daemon"; break;
        case Behaviour::daemon_setsid_after_exit: word = "daemon_setsid_after_exit"; break;
    }
    // A run in hang mode reads this file only after release, so a reply changed meanwhile is the
    // one it prints.
    std::ofstream(dir_.path() / "reply" / action, std::ios::binary | std::ios::trunc) << reply;
    std::ofstream(dir_.path() / "behave" / action, std::ios::trunc) << word;
}

// The file's existence is the signal and nothing here removes it, so later hang runs no longer
// wait.
void FakeTirzoCli::release() const { std::ofstream(dir_.path() / "release") << ""; }

// Call folders have random suffixes, so their names do not tell which run started first.
std::vector<FakeTirzoCli::Call> FakeTirzoCli::calls() const {
    std::vector<Call> result;
    for (const auto& folder : sorted_entries(dir_.path() / "calls")) {
        Call call;
        call.argv = read_nul_separated(folder / "argv");
        for (const auto& entry : read_nul_separated(folder / "env")) {
            // Splits at the first "=", so A=b=c gives the name A and the value b=c.
            size_t eq = entry.find('=');
            if (eq == std::string::npos) continue;
            call.env_names.push_back(entry.substr(0, eq));
            call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        call.stdin_target = trimmed_line(read_file(folder / "stdin"));
        call.stderr_target = trimmed_line(read_file(folder / "stderr"));
        // After release, hang removes its marker but reply_then_hang leaves it, so such a call
        // still reads as hanging.
        call.hanging = std::filesystem::exists(folder / "hanging");
        auto pid_in = [&](const char* name) {
            std::string text = trimmed_line(read_file(folder / name));
            // 0 means no pid was recorded, as for a run without a daemon.
            return text.empty() ? 0 : std::stoi(text);
        };
        call.pid = pid_in("pid");
        call.grandchild = pid_in("grandchild");
        call.daemon = pid_in("daemon");
        result.push_back(std::move(call));
    }
    return result;
}

std::size_t FakeTirzoCli::hanging() const {
    std::size_t count = 0;
    for (const auto& call : calls()) count += call.hanging ? 1 : 0;
    return count;
}

}  // namespace support
