// A stand-in for the sidecar host, driven by the test through its environment (which the
// host inherits from whoever starts it):
//
//   FAKE_SIDECAR_HOST_LOG         a file: each run appends one JSON line with its pid,
//                                 arguments, VORLAN_ZORVA_CONNECTED_REPOSITORY_ID and the
//                                 bytes it read on stdin (so a test can count the starts)
//   FAKE_SIDECAR_HOST_MARKERS     a folder: each start creates "start-<pid>" in it first
//                                 thing, and once the input is read, writes it there byte
//                                 for byte (a run refused before its start leaves none)
//   FAKE_SIDECAR_HOST_ENV_LOG     a file: each run that reads its input appends one JSON object
//                                 of the variables it was given whose names end in "_API_KEY"
//                                 or "_BASE_URL" (the provider catalog's credentials)
//   FAKE_SIDECAR_HOST_SCENARIO_FILE  a file whose text, when it is there, is the scenario
//                                 (so one program's children can differ run by run); with
//                                 several words, the Nth start takes the Nth word (the
//                                 last one from then on), counted by claim files
//                                 "<file>.<N>" made with O_EXCL, so starts at once share
//                                 the list without a race
//   FAKE_SIDECAR_HOST_SCENARIO    what to answer (default "ready"):
//     ready        {"contractVersion":<the request's>,"requestId":<the request's>,"status":"ready",
//                  "projectionJson":<FAKE_SIDECAR_HOST_PROJECTION>} and a line feed; in the
//                  projection "{handle}" and "{path}" become the request's handle and path
//                  (default {"repositoryHandle":"{handle}"})
//     unavailable  status "unavailable" with reason FAKE_SIDECAR_HOST_REASON
//     raw          the bytes of the file FAKE_SIDECAR_HOST_OUTPUT, as they are
//     template     that file with "{requestId}" and "{contract}" replaced by the request's
//     padded       "template", then spaces up to FAKE_SIDECAR_HOST_PAD_TO bytes in all
//     exit3        "template", then exit status 3
//     unread       exits at once with status 0, its input unread (and no reply)
//     two-objects  the ready reply twice
//     empty        nothing
//     gate         the ready reply once the file FAKE_SIDECAR_HOST_GATE exists
//     hang         reads the request, then sleeps, deaf to SIGTERM (in a process group with
//                  a child of its own, so a test can see that the whole group went)
//     linger       starts a sleeping child as "hang" does (it keeps stderr open), then
//                  writes the ready reply, closes stdout and sleeps
//     session      session mode: appends each input line to FAKE_SIDECAR_HOST_LOG as it
//                  comes; exits 0 after a line whose command kind is "close" (at end of
//                  input too)
//     session-deaf session mode that logs the lines but never exits
//     child        a supervised child: writes its arguments (one JSON array) to
//                  FAKE_SIDECAR_HOST_LOG, then sleeps, deaf to SIGTERM
//     child-flood  "child", then writes FAKE_SIDECAR_HOST_FLOOD bytes (default 1 MiB) to
//                  stdout and as many to stderr, then appends "flooded" to the log, then sleeps
//     child-family "child" with a grandchild of its own (logged as {"child":pid}), which
//                  sleeps in the same process group
//     child-escape "child" with a grandchild (logged as {"child":pid}) that leaves the group
//                  with a session of its own (setsid) and sleeps, deaf to SIGTERM
//     child-exit   logs its arguments and exits at once with status 7
//     exit-held    writes the ready reply, leaves a sleeping child (logged) holding standard
//                  output open, and exits
//     exit-escaped writes the ready reply, leaves a child (logged) that left for a session
//                  of its own with its output on /dev/null, deaf to SIGTERM, and exits
//   System map projections:
//     selection    a ready reply whose projection is {"selection":{...},"view":"accepted"}, the
//                  selection made from the request (accountId, repositoryHandleId as
//                  repositoryId, planWorkspaceId as workspaceBindingId, the evidence's
//                  world.repositoryWorldModelId, companyId null, an unknown member "view"), changed
//                  by the comma-separated words of FAKE_SIDECAR_HOST_SELECTION:
//                    company-empty  companyId ""       execution-empty  execution {}
//                    path           the request's repositoryPath as a member "root"
//                    path-escaped   the same, every "/" written "\/"
//                    other-model    another repositoryWorldModelId
//                    reason         the reply also carries a reason
//                  FAKE_SIDECAR_HOST_PROJECTION_PAD: a member "pad" of that many "x" bytes;
//                  FAKE_SIDECAR_HOST_WAIT_FIFO: once the request is read, the FIFO is opened
//                  and read to its end before the reply; FAKE_SIDECAR_HOST_EXIT: the exit
//                  status after the reply
//   Plan-source replies (both plan-source modes), each echoing the request's contract and id:
//     plan-source            "ready" with a well-formed snapshot of the request's world: its
//                            repositorySnapshotId is the planning evidence's world id (another
//                            one on a knowledge basis), no delta, no captured inputs
//     plan-source-captured   the same with a worktree delta and the captured inputs that go
//                            with it (3 files, 4,096 bytes)
//     plan-source-unavailable  "unavailable", reason "local_plan_source_unavailable", and the
//                            captured inputs of plan-source-captured beside it
//     plan-source-requires   "unavailable", reason "local_plan_source_requires_captured_inputs"
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zorva/base/json.hpp"

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

std::string request_text(const base::json::Value& request, const char* key) {
    const base::json::Value* v = request.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

void log_run(int argc, char** argv, const std::string& input) {
    std::string path = env("FAKE_SIDECAR_HOST_LOG");
    if (path.empty()) return;
    base::json::Writer w;
    w.begin_object().member("pid", static_cast<int64_t>(::getpid())).key("args").begin_array();
    for (int i = 1; i < argc; ++i) w.value(std::string_view(argv[i]));
    w.end_array().member("repositoryId", env("VORLAN_ZORVA_CONNECTED_REPOSITORY_ID")).member("stdin", input).end_object();
    std::ofstream(path, std::ios::app) << std::move(w).take() << "\n" << std::flush;
}

void log_provider_env() {
    std::string path = env("FAKE_SIDECAR_HOST_ENV_LOG");
    if (path.empty()) return;
    base::json::Writer w;
    w.begin_object();
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = text.substr(0, equals);
        if (name.ends_with("_API_KEY") || name.ends_with("_BASE_URL")) w.member(name, text.substr(equals + 1));
    }
    w.end_object();
    std::ofstream(path, std::ios::app) << std::move(w).take() << "\n" << std::flush;
}

std::string ready_reply(const base::json::Value& request) {
    auto text = [&](const char* key) {
        const base::json::Value* v = request.find(key);
        return v && v->is_string() ? v->as_string() : std::string();
    };
    std::string projection = env("FAKE_SIDECAR_HOST_PROJECTION", R"({"repositoryHandle":"{handle}"})");
    replace_all(projection, "{handle}", text("repositoryHandleId"));
    replace_all(projection, "{path}", text("repositoryPath"));
    base::json::Writer w;
    w.begin_object()
        .member("contractVersion", text("contractVersion"))
        .member("requestId", text("requestId"))
        .member("status", "ready")
        .member("projectionJson", projection)
        .end_object();
    return std::move(w).take() + "\n";
}

std::string unavailable_reply(const base::json::Value& request) {
    const base::json::Value* id = request.find("requestId");
    base::json::Writer w;
    w.begin_object()
        .member("contractVersion", request_text(request, "contractVersion"))
        .member("requestId", id && id->is_string() ? id->as_string() : std::string())
        .member("status", "unavailable")
        .member("reason", env("FAKE_SIDECAR_HOST_REASON"))
        .end_object();
    return std::move(w).take() + "\n";
}

// ---- plan-source replies ----

std::string hex64(char digit) { return std::string(64, digit); }

void write_plan_source_snapshot(base::json::Writer& w, const base::json::Value& request, bool delta) {
    const base::json::Value* evidence = request.find("planningEvidence");
    const base::json::Value* world = evidence && evidence->is_object() ? evidence->find("world") : nullptr;
    std::string world_id = world && world->is_object() ? request_text(*world, "repositorySnapshotId") : std::string();
    const base::json::Value* basis = evidence && evidence->is_object() ? evidence->find("basis") : nullptr;
    if (basis && basis->is_string() && basis->as_string() == "knowledge") world_id = "repo_sha256_" + hex64('7');
    w.begin_object()
        .member("schemaVersion", 1)
        .member("repositorySnapshotId", world_id)
        .member("repositoryIdentityHash", "sha256_" + hex64('1'))
        .member("baselineCommitHash", std::string(40, '2'))
        .member("baselineTreeHash", std::string(40, '3'));
    if (delta) w.member("worktreeDeltaHash", "sha256_" + hex64('4'));
    w.member("captureReleaseId", "worldrel_sha256_" + hex64('5')).end_object();
}

void write_captured_inputs(base::json::Writer& w) {
    w.begin_object().member("digest", "sha256:" + hex64('4')).member("fileCount", 3).member("byteCount", 4096).end_object();
}

std::string plan_source_reply(const base::json::Value& request, const std::string& scenario) {
    base::json::Writer w;
    w.begin_object()
        .member("contractVersion", request_text(request, "contractVersion"))
        .member("requestId", request_text(request, "requestId"));
    if (scenario == "plan-source" || scenario == "plan-source-captured") {
        bool captured = scenario == "plan-source-captured";
        w.member("status", "ready").key("snapshot");
        write_plan_source_snapshot(w, request, captured);
        if (captured) write_captured_inputs(w.key("capturedInputs"));
    } else if (scenario == "plan-source-unavailable") {
        write_captured_inputs(w.member("status", "unavailable").key("capturedInputs"));
        w.member("reason", "local_plan_source_unavailable");
    } else {
        w.member("status", "unavailable").member("reason", "local_plan_source_requires_captured_inputs");
    }
    w.end_object();
    return std::move(w).take() + "\n";
}

// A child that sleeps in our process group, logged; it inherits our descriptors except
// standard output, which it closes.
void start_sleeping_child() {
    pid_t child = ::fork();
    if (child == 0) {
        ::close(STDOUT_FILENO);
        for (;;) ::pause();
    }
    if (std::string path = env("FAKE_SIDECAR_HOST_LOG"); !path.empty() && child > 0)
        std::ofstream(path, std::ios::app) << "{\"child\":" << child << "}\n" << std::flush;
}

// A child that leaves our group and session (setsid), logged, deaf to SIGTERM.
void start_escaping_child() {
    pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
    if (std::string path = env("FAKE_SIDECAR_HOST_LOG"); !path.empty() && child > 0)
        std::ofstream(path, std::ios::app) << "{\"child\":" << child << "}\n" << std::flush;
}

[[noreturn]] void hang() {
    start_sleeping_child();
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
}

std::string templated_output(const base::json::Value& request) {
    std::ifstream file(env("FAKE_SIDECAR_HOST_OUTPUT"), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    std::string out = std::move(bytes).str();
    replace_all(out, "{requestId}", request_text(request, "requestId"));
    replace_all(out, "{contract}", request_text(request, "contractVersion"));
    return out;
}

void append_log(const std::string& line) {
    if (std::string path = env("FAKE_SIDECAR_HOST_LOG"); !path.empty())
        std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n" << std::flush;
}

void write_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

[[noreturn]] void sleep_forever() {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
}

bool has_word(const std::string& words, std::string_view word) {
    std::stringstream in(words);
    for (std::string w; std::getline(in, w, ',');)
        if (w == word) return true;
    return false;
}

// The system map's projection of the request, with the tweaks the test asked for.
std::string selection_reply(const base::json::Value& request) {
    std::string tweaks = env("FAKE_SIDECAR_HOST_SELECTION");
    const base::json::Value* evidence = request.find("planningEvidence");
    const base::json::Value* world = evidence ? evidence->find("world") : nullptr;
    std::string model = world ? request_text(*world, "repositoryWorldModelId") : std::string();
    if (has_word(tweaks, "other-model")) model += "-other";
    base::json::Writer p;
    p.begin_object().key("selection").begin_object().member("accountId", request_text(request, "accountId"));
    if (has_word(tweaks, "company-empty")) p.member("companyId", "");
    else p.key("companyId").null();
    p.member("repositoryId", request_text(request, "repositoryHandleId"))
        .member("workspaceBindingId", request_text(request, "planWorkspaceId"));
    if (has_word(tweaks, "execution-empty")) p.key("execution").begin_object().end_object();
    p.member("repositoryWorldModelId", model).member("view", "accepted").end_object();
    if (std::string pad = env("FAKE_SIDECAR_HOST_PROJECTION_PAD"); !pad.empty())
        p.member("pad", std::string(std::stoul(pad), 'x'));
    p.end_object();
    std::string projection = std::move(p).take();
    std::string path = request_text(request, "repositoryPath");
    if (has_word(tweaks, "path")) projection.insert(projection.size() - 1, ",\"root\":\"" + path + "\"");
    if (has_word(tweaks, "path-escaped")) {
        replace_all(path, "/", "\\/");
        projection.insert(projection.size() - 1, ",\"root\":\"" + path + "\"");
    }
    base::json::Writer w;
    w.begin_object()
        .member("contractVersion", request_text(request, "contractVersion"))
        .member("requestId", request_text(request, "requestId"))
        .member("status", "ready")
        .member("projectionJson", projection);
    if (has_word(tweaks, "reason")) w.member("reason", "local_system_map_unavailable");
    w.end_object();
    return std::move(w).take() + "\n";
}

// Blocks until a writer has opened FIFO and closed it again.
void wait_on_fifo(const std::string& fifo) {
    std::ifstream in(fifo, std::ios::binary);
    std::string ignored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

[[noreturn]] void supervised_child(int argc, char** argv, const std::string& scenario) {
    base::json::Writer w;
    w.begin_array();
    for (int i = 1; i < argc; ++i) w.value(std::string_view(argv[i]));
    w.end_array();
    append_log(std::move(w).take());
    if (scenario == "child-exit") std::exit(7);
    if (scenario == "child-family") start_sleeping_child();
    if (scenario == "child-escape") start_escaping_child();
    if (scenario == "child-flood") {
        std::string flood = env("FAKE_SIDECAR_HOST_FLOOD", "1048576");
        std::string bytes(std::stoul(flood), 'x');
        write_all(STDOUT_FILENO, bytes);
        write_all(STDERR_FILENO, bytes);
        append_log("flooded");
    }
    sleep_forever();
}

[[noreturn]] void session_mode(bool deaf) {
    std::string line;
    while (std::getline(std::cin, line)) {
        append_log(line);
        auto parsed = base::json::parse(line);
        const base::json::Value* command = parsed ? parsed->find("command") : nullptr;
        if (!deaf && command && request_text(*command, "kind") == "close") std::exit(0);
    }
    if (deaf) sleep_forever();
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = env("FAKE_SIDECAR_HOST_SCENARIO", "ready");
    if (std::string file = env("FAKE_SIDECAR_HOST_SCENARIO_FILE"); !file.empty()) {
        std::ifstream in(file);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        if (words.size() == 1) scenario = words.front();
        if (words.size() > 1) {
            size_t n = 0;
            while (n + 1 < words.size()) {
                int fd = ::open((file + "." + std::to_string(n)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    ::close(fd);
                    break;
                }
                ++n;
            }
            scenario = words[n];
        }
    }
    std::string markers = env("FAKE_SIDECAR_HOST_MARKERS");
    std::string marker = markers.empty() ? std::string() : markers + "/start-" + std::to_string(::getpid());
    if (!marker.empty()) std::ofstream(marker, std::ios::binary).flush();
    if (scenario == "unread") return 0;
    if (scenario.starts_with("child")) supervised_child(argc, argv, scenario);
    if (scenario == "session" || scenario == "session-deaf") session_mode(scenario == "session-deaf");

    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (!marker.empty()) std::ofstream(marker, std::ios::binary) << input << std::flush;
    log_run(argc, argv, input);
    log_provider_env();
    auto request = base::json::parse(input);
    base::json::Value parsed = request ? *request : base::json::Value();
    std::string out;
    if (scenario == "ready") {
        out = ready_reply(parsed);
    } else if (scenario == "unavailable") {
        out = unavailable_reply(parsed);
    } else if (scenario == "raw") {
        std::ifstream file(env("FAKE_SIDECAR_HOST_OUTPUT"), std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        out = std::move(bytes).str();
    } else if (scenario == "template" || scenario == "exit3") {
        out = templated_output(parsed);
    } else if (scenario == "padded") {
        out = templated_output(parsed);
        size_t pad_to = std::stoul(env("FAKE_SIDECAR_HOST_PAD_TO", "0"));
        if (out.size() < pad_to) out.append(pad_to - out.size(), ' ');
    } else if (scenario == "selection") {
        if (std::string fifo = env("FAKE_SIDECAR_HOST_WAIT_FIFO"); !fifo.empty()) wait_on_fifo(fifo);
        write_all(STDOUT_FILENO, selection_reply(parsed));
        return std::stoi(env("FAKE_SIDECAR_HOST_EXIT", "0"));
    } else if (scenario == "two-objects") {
        out = ready_reply(parsed) + ready_reply(parsed);
    } else if (scenario == "gate") {
        std::filesystem::path gate = env("FAKE_SIDECAR_HOST_GATE");
        while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        out = ready_reply(parsed);
    } else if (scenario.starts_with("plan-source")) {
        out = plan_source_reply(parsed, scenario);
    } else if (scenario == "hang") {
        hang();
    } else if (scenario == "exit-held") {
        out = ready_reply(parsed);
        write_all(STDOUT_FILENO, out);
        pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();  // standard output stays open here
        }
        if (std::string path = env("FAKE_SIDECAR_HOST_LOG"); !path.empty() && child > 0)
            std::ofstream(path, std::ios::app) << "{\"child\":" << child << "}\n" << std::flush;
        return 0;
    } else if (scenario == "exit-escaped") {
        out = ready_reply(parsed);
        write_all(STDOUT_FILENO, out);
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            ::signal(SIGTERM, SIG_IGN);
            int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
            for (;;) ::pause();
        }
        if (std::string path = env("FAKE_SIDECAR_HOST_LOG"); !path.empty() && child > 0)
            std::ofstream(path, std::ios::app) << "{\"child\":" << child << "}\n" << std::flush;
        return 0;
    } else if (scenario == "linger") {
        start_sleeping_child();
        out = ready_reply(parsed);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        ::close(STDOUT_FILENO);
        for (;;) ::pause();
    }
    write_all(STDOUT_FILENO, out);
    return scenario == "exit3" ? 3 : 0;
}
