// A stand-in for the sidecar host, driven by the test through its environment (which the
// host inherits from whoever starts it):
//
//   FAKE_SIDECAR_HOST_LOG         a file: each run appends one JSON line with its pid,
//                                 arguments, VORLAN_ZORVA_CONNECTED_REPOSITORY_ID and the
//                                 bytes it read on stdin (so a test can count the starts)
//   FAKE_SIDECAR_HOST_SCENARIO    what to answer (default "ready"):
//     ready        {"contractVersion":…,"requestId":<the request's>,"status":"ready",
//                  "projectionJson":<FAKE_SIDECAR_HOST_PROJECTION>} and a line feed; in the
//                  projection "{handle}" and "{path}" become the request's handle and path
//                  (default {"repositoryHandle":"{handle}"})
//     unavailable  status "unavailable" with reason FAKE_SIDECAR_HOST_REASON
//     raw          the bytes of the file FAKE_SIDECAR_HOST_OUTPUT, as they are
//     two-objects  the ready reply twice
//     empty        nothing
//     gate         the ready reply once the file FAKE_SIDECAR_HOST_GATE exists
//     hang         reads the request, then sleeps (in a process group with a child of its
//                  own, so a test can see that the whole group went)
//     linger       starts a sleeping child as "hang" does (it keeps stderr open), then
//                  writes the ready reply, closes stdout and sleeps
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

#include "zorva/base/json.hpp"

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value ? value : fallback;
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
        .member("contractVersion", "zorva-local-repository-view-host.v1")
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
        .member("contractVersion", "zorva-local-repository-view-host.v1")
        .member("requestId", id && id->is_string() ? id->as_string() : std::string())
        .member("status", "unavailable")
        .member("reason", env("FAKE_SIDECAR_HOST_REASON"))
        .end_object();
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

[[noreturn]] void hang() {
    start_sleeping_child();
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    log_run(argc, argv, input);
    std::string scenario = env("FAKE_SIDECAR_HOST_SCENARIO", "ready");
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
    } else if (scenario == "two-objects") {
        out = ready_reply(parsed) + ready_reply(parsed);
    } else if (scenario == "gate") {
        std::filesystem::path gate = env("FAKE_SIDECAR_HOST_GATE");
        while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        out = ready_reply(parsed);
    } else if (scenario == "hang") {
        hang();
    } else if (scenario == "linger") {
        start_sleeping_child();
        out = ready_reply(parsed);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        ::close(STDOUT_FILENO);
        for (;;) ::pause();
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
