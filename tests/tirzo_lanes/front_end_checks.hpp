/*
 * Judges a command's answer from its text alone, by two separate routes and with no state kept
 * between calls. For a reply, reply_problem parses the JSON, picks the expected shape by the keys
 * present and returns a short label for the first mismatch it meets. For a rejection,
 * family_reason matches the reason against a fixed list of prefixes. The small predicates before
 * them hold the character and length rules that the reply shapes share.
 */
#pragma once
// What the front end accepts of a lane command's answer: a rejection only when its reason
// is of the program's error families, a reply only when it has exactly its command's keys
// within their limits. Every answer the lane tests see goes through it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/text.hpp"

namespace lanes_test {

// MAX counts bytes, which here equals characters because the accepted letters, digits and four
// marks are ASCII. An empty text fails, and so does a byte of 0x80 or above.
inline bool identifier_text(std::string_view s, std::size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (unsigned char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-'))
            return false;
    return true;
}
// The length is fixed at the prefix plus 32 digits, so an id with the prefix lrx_ has 36 bytes.
// Uppercase digits are refused.
inline bool prefixed_hex(std::string_view s, std::string_view prefix) {
    if (s.size() != prefix.size() + 32 || !s.starts_with(prefix)) return false;
    for (unsigned char c : s.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
// A null pointer or a value that is no string fails, so the result of find can be passed straight
// in for a required member. The limits include both ends and count scalars, not bytes.
inline bool text_within(const base::json::Value* v, std::size_t min, std::size_t max) {
    if (!v || !v->is_string()) return false;
    std::size_t n = base::scalar_count(v->as_string());
    return n >= min && n <= max;
}
// A set ignores the order of members and folds repeated keys into one, so the shape tests compare
// just which names are present.
inline std::set<std::string> keys_of(const base::json::Value& v) {
    std::set<std::string> keys;
    for (const auto& m : v.as_object()) keys.insert(m.key);
    return keys;
}

// The reason a rejection must have to be taken as it is.
inline bool family_reason(std::string_view reason) {
    static const char* kFamilies[] = {"broker", "browser", "custody", "defect_resolution", "grant", "host_question",
                                      "host_session", "lifecycle", "local_execution", "local_provider",
                                      "local_repository_view", "local_session", "local_system_map", "plan_worktree",
                                      "planning_memory", "project_tool_permission", "provider_settings", "repository",
                                      "sidecar", "supervisor", "registry"};
    // The prefix is 12 characters and is removed once: fail_closed:broker_channel_unavailable is
    // matched as family broker with the rest channel_unavailable.
    if (reason.starts_with("fail_closed:")) reason.remove_prefix(12);
    for (std::string_view family : kFamilies) {
        // The underscore must follow the family directly, so brokerage_down does not pass as
        // broker. A failed candidate moves on to the next family rather than ending the search.
        if (!reason.starts_with(family) || reason.size() <= family.size() || reason[family.size()] != '_') continue;
        std::string_view rest = reason.substr(family.size() + 1);
        if (rest.size() > 119) continue;
        bool ok = true;
        for (unsigned char c : rest)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-')) ok = false;
        if (ok) return true;
    }
    return false;
}

// Empty when the front end takes the reply; otherwise what it would find wrong.
inline std::string reply_problem(std::string_view json) {
    auto parsed = base::json::parse(json);
    if (!parsed || !parsed->is_object()) return "not an object";
    const base::json::Value& v = *parsed;
    auto keys = keys_of(v);
    auto is_bool = [&](const char* k) { return v.find(k) && v.find(k)->is_bool(); };
    // An absent receipt fails while a null one passes; a string must be among the words the
    // calling shape allows.
    auto receipt_in = [&](std::set<std::string> allowed) {
        const base::json::Value* r = v.find("receipt");
        return r && (r->is_null() || (r->is_string() && allowed.contains(r->as_string())));
    };
    if (keys.empty()) return "";
    // This shape is known by one key because some of its members may be absent; the shapes below
    // are matched by their exact key set.
    if (keys.contains("resolutionId")) {
        std::set<std::string> allowed = {"resolutionId", "cwd", "provider", "model", "modeId", "thinkingOptionId", "featureValues"};
        for (const auto& k : keys)
            if (!allowed.contains(k)) return "extra key " + k;
        if (!text_within(v.find("resolutionId"), 1, 256) || !text_within(v.find("cwd"), 1, 4096) ||
            !v.find("provider") || !v.find("provider")->is_string() || !identifier_text(v.find("provider")->as_string(), 128))
            return "resolution members";
        // These may be absent, but one that is present as null fails, since text_within wants a
        // string.
        for (const char* k : {"model", "modeId", "thinkingOptionId"})
            if (v.find(k) && !text_within(v.find(k), 1, 512)) return std::string("bad ") + k;
        if (const base::json::Value* f = v.find("featureValues")) {
            if (!f->is_object()) return "featureValues";
            for (const auto& m : f->as_object()) {
                if (base::scalar_count(m.key) > 128) return "feature id";
                // A feature is a boolean or a string of up to 512 scalars, so a number or null is
                // refused.
                if (!m.value.is_bool() && !text_within(&m.value, 0, 512)) return "feature value";
            }
        }
        return "";
    }
    if (keys == std::set<std::string>{"lanes"}) {
        const auto* lanes = v.find("lanes");
        if (!lanes->is_array() || lanes->as_array().size() > 256) return "lanes";
        for (const auto& e : lanes->as_array()) {
            if (!e.is_object() || keys_of(e) != std::set<std::string>{"sessionId", "purpose", "recordedAt", "cleanupUnconfirmed"})
                return "lane keys";
            if (!identifier_text(e.find("sessionId")->as_string(), 128) || !text_within(e.find("recordedAt"), 1, 64) ||
                !e.find("cleanupUnconfirmed")->is_bool())
                return "lane members";
            std::string p = e.find("purpose")->as_string();
            if (p != "product_planning" && p != "workspace_execution" && p != "defect_resolution") return "purpose";
        }
        return "";
    }
    if (keys == std::set<std::string>{"cleanupComplete", "receipt"})
        return is_bool("cleanupComplete") && receipt_in({"completed", "failed", "cancelled"}) ? "" : "settle";
    if (keys == std::set<std::string>{"receipt"}) return receipt_in({"cancelled"}) ? "" : "clear";
    if (keys == std::set<std::string>{"gone"}) return v.find("gone")->is_null() || is_bool("gone") ? "" : "gone";
    if (keys == std::set<std::string>{"repositoryHandleId"})
        return v.find("repositoryHandleId")->is_null() || text_within(v.find("repositoryHandleId"), 1, 4096) ? "" : "repository";
    if (keys == std::set<std::string>{"receipts"}) {
        const auto* list = v.find("receipts");
        if (!list->is_array() || list->as_array().size() > 64) return "receipts";
        for (const auto& e : list->as_array()) {
            if (keys_of(e) != std::set<std::string>{"receiptId", "laneId", "planId", "kind", "reasonCode", "safeMessage", "refusedAt"})
                return "receipt keys";
            std::string kind = e.find("kind")->as_string();
            // reasonCode and safeMessage must be strings but may have no text, while planId and
            // refusedAt need at least one scalar.
            if (!prefixed_hex(e.find("receiptId")->as_string(), "lrx_") || !prefixed_hex(e.find("laneId")->as_string(), "lln_") ||
                !text_within(e.find("planId"), 1, 128) || !text_within(e.find("reasonCode"), 0, 96) ||
                !text_within(e.find("safeMessage"), 0, 400) || !text_within(e.find("refusedAt"), 1, 64) ||
                (kind != "started" && kind != "completed" && kind != "failed" && kind != "cancelled"))
                return "receipt members";
        }
        return "";
    }
    return "unknown reply shape";
}

}  // namespace lanes_test
