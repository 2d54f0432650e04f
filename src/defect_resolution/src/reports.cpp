/*
 * Checks an agent's defect operations against its resolution record and reads what the server
 * answered. parse_defect_result_op turns an operation into a route and body, a refusal the agent
 * can read, or InvalidOperation. For test reports, judge_result_report gathers the test file
 * digests and check_red_report compares them, so that a fix counts only against tests already
 * shown failing. A passed red report yields digests that record_red_report merges into the record,
 * where the next judgement finds them. The reply parsers tell whether a result was recorded and
 * whether it stands for a fix.
 */
#include "zorva/defect_resolution/reports.hpp"

#include <array>
#include <set>

namespace zorva::defect_resolution {

namespace json = base::json;

namespace {

// Indexed by the value of DefectRoute, so the order must follow the enum: list, get, result,
// dismiss.
constexpr std::array<std::string_view, 4> kRoutePaths = {"/defects/list", "/defects/get", "/defects/result",
                                                         "/defects/dismiss"};

const std::string kUncommittedWithoutChanges =
    "uncommitted: true is only for the user's own uncommitted changes in their checkout, and their checkout has "
    "none. Your fix is in this worktree: report green_after_fix without uncommitted. Vorlan keeps your change on "
    "this worktree's branch and applies it when the user chooses \"Apply to my checkout\".";
const std::string kRedNotOnOldCode =
    "red_fails_on_base is for the test failing on the old code, and this worktree has changes besides the tests. "
    "Undo them, run the red test, report, then fix.";
// This text and the two after it open with a space because check_red_report puts the comma-joined
// paths straight in front of them.
const std::string kRedChangedUnapproved =
    " isn't the test that was shown failing. A corrected test needs the person's approval first: stop and tell them "
    "in plain words what is wrong with the test and what yours checks instead. Once they approve it in Vorlan Zorva, "
    "report red_fails_on_base for it again.";
const std::string kRedNotShown =
    " hasn't been shown failing on the unfixed code in this worktree, so a fix can't be judged by it yet. Run the red "
    "test and its control on the unfixed code and report red_fails_on_base first.";
const std::string kRedChanged =
    " changed after it was shown failing, so this fix can't count as passing it. Put the test back exactly as it was "
    "shown failing (and keep any tests you added beside it), then run it again. If you believe the test itself is "
    "wrong, stop: tell the person in plain words what is wrong with it and what the corrected test would check. Only "
    "if they approve it in Vorlan Zorva may you use a corrected test, and it must first fail on the old code: report "
    "red_fails_on_base for it before any fix.";

// op must already be known to be an object. The callers get here only after string_member found an
// operation name in it, which a non-object can't give.
bool members_among(const json::Value& op, std::initializer_list<std::string_view> allowed) {
    for (const json::Member& m : op.as_object())
        if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) return false;
    return true;
}

// The body object of an operation: members added in name order by the caller.
json::Value body(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Value::Object object;
    for (const auto& [key, value] : members) object.push_back(json::Member{std::string(key), value});
    std::sort(object.begin(), object.end(), [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return json::Value(std::move(object));
}

// Ids and status words alike must fit the defect id shape: a limited length of ASCII letters,
// digits, hyphens and underscores.
bool is_result_text(const std::optional<std::string>& text) { return text && is_defect_id(*text); }

std::optional<ResultTexts> result_texts(const json::Value& reply, bool recorded) {
    // recorded must be a real boolean equal to the one asked for. A reply without it satisfies
    // neither the recorded nor the unrecorded reading.
    const json::Value* flag = reply.is_object() ? reply.find("recorded") : nullptr;
    if (!flag || !flag->is_bool() || flag->as_bool() != recorded) return std::nullopt;
    auto id = string_member(reply, "defectId");
    auto status = string_member(reply, "status");
    if (!is_result_text(id) || !is_result_text(status)) return std::nullopt;
    return ResultTexts{*id, *status};
}

}  // namespace

std::string joined_by_comma(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string_view defect_route_path(DefectRoute route) { return kRoutePaths[static_cast<std::size_t>(route)]; }

// Only a literal true reads as true; a missing member and the string "true" both read as false. A
// caller that must tell absent from false looks for the member itself.
bool read_uncommitted_flag(const json::Value& operation) {
    const json::Value* flag = operation.is_object() ? operation.find("uncommitted") : nullptr;
    return flag && flag->is_bool() && flag->as_bool();
}

AgentRefusal defect_out_of_scope_text(const DefectResolutionRecordV1& record) {
    return {"defect_out_of_scope", "This session resolves " + joined_by_comma(record.defectIds) + " only. Work on those defects."};
}

std::optional<std::string> string_member(const json::Value& object, std::string_view name) {
    const json::Value* value = object.is_object() ? object.find(name) : nullptr;
    if (!value || !value->is_string()) return std::nullopt;
    return value->as_string();
}

// Malformed operations come back as InvalidOperation, while well-formed ones that this session
// can't make come back as an AgentRefusal. Each branch checks the shape before the scope, so an
// operation with an unknown member is invalid even when its defect is also out of scope.
ParsedDefectOperation parse_defect_result_op(const DefectResolutionRecordV1& record, const json::Value& op,
                                             std::string_view head, bool checkout_has_changes) {
    auto name = string_member(op, "operation");
    if (!name) return InvalidOperation{};
    // Held as an optional and not refused yet, since list_defects takes no defect id. The branches
    // that need one test it along with their members.
    const std::optional<std::string> defect = valid_defect_id(string_member(op, "defectId"));
    if (*name == "list_defects") {
        if (!members_among(op, {"operation"})) return InvalidOperation{};
        json::Value::Object members{{"repository", json::Value(record.repositoryFullName)}};
        if (record.reviewId) members.push_back({"reviewId", json::Value(*record.reviewId)});
        return DefectOperation{DefectRoute::list, json::Value(std::move(members))};
    }
    if (*name == "get_defect") {
        if (!members_among(op, {"operation", "defectId"}) || !defect) return InvalidOperation{};
        if (!resolution_names_defect(record, *defect)) return defect_out_of_scope_text(record);
        return DefectOperation{DefectRoute::get, body({{"defectId", json::Value(*defect)}})};
    }
    if (*name == "dismiss_defect") {
        if (!members_among(op, {"operation", "defectId", "reason", "note"}) || !defect) return InvalidOperation{};
        auto reason = string_member(op, "reason");
        if (!parse_dismissal_reason(reason)) return InvalidOperation{};
        BoundedMember note = bounded_json_string(op, "note");
        // The note has three outcomes: bad text ends the operation here, a string is sent along,
        // and otherwise the body gets no note.
        if (std::holds_alternative<InvalidText>(note)) return InvalidOperation{};
        if (!resolution_names_defect(record, *defect)) return defect_out_of_scope_text(record);
        json::Value out = body({{"defectId", json::Value(*defect)}, {"reason", json::Value(*reason)}});
        if (const auto* text = std::get_if<std::string>(&note)) out.as_object().push_back({"note", json::Value(*text)});
        return DefectOperation{DefectRoute::dismiss, std::move(out)};
    }
    if (*name == "report_defect_result") {
        if (!members_among(op, {"operation", "defectId", "result", "detail", "uncommitted"}) || !defect)
            return InvalidOperation{};
        auto result_text = string_member(op, "result");
        auto result = parse_result_token(result_text);
        if (!result) return InvalidOperation{};
        BoundedMember detail = bounded_json_string(op, "detail");
        if (std::holds_alternative<InvalidText>(detail)) return InvalidOperation{};
        // Presence is tested apart from the value, so an explicit "uncommitted": false is invalid,
        // just as true is beside a result other than green_after_fix. The member is either left
        // out or true.
        const bool uncommitted = op.find("uncommitted") != nullptr;
        if (uncommitted && (!read_uncommitted_flag(op) || *result != ResultToken::green_after_fix))
            return InvalidOperation{};
        if (!resolution_names_defect(record, *defect)) return defect_out_of_scope_text(record);
        if (uncommitted && !checkout_has_changes)
            return AgentRefusal{"uncommitted_without_checkout_changes", kUncommittedWithoutChanges};
        // The commit sent is the caller's head, not something taken from the operation. The length
        // test admits only the 40-digit form, so a 64-digit object id is refused whatever
        // is_commit_id says of it.
        if (head.size() != 40 || !is_commit_id(head)) return InvalidOperation{};
        // The members go in by name order: commitSha, defectId, detail, result, uncommitted. A new
        // one has to be slotted in to keep it.
        json::Value::Object members{{"commitSha", json::Value(std::string(head))},
                                    {"defectId", json::Value(*defect)}};
        if (const auto* text = std::get_if<std::string>(&detail)) members.push_back({"detail", json::Value(*text)});
        members.push_back({"result", json::Value(*result_text)});
        if (uncommitted) members.push_back({"uncommitted", json::Value(true)});
        return DefectOperation{DefectRoute::result, json::Value(std::move(members))};
    }
    return InvalidOperation{};
}

// Compares the digests shown failing earlier with those of the test files now. For a fix, each
// current test must have been shown and no shown test may differ; approval plays no part. For
// other results, only tests may have changed in the worktree, and a test that differs from the
// shown one needs approval. With nothing shown yet, a first red report on otherwise unchanged code
// passes and returns the current digests.
RedCheckOutcome check_red_report(ResultToken result, const DigestMap& shown, const DigestMap& current, bool approved,
                                 bool only_tests_changed) {
    std::vector<std::string> changed;
    for (const auto& [path, digest] : shown) {
        auto it = current.find(path);
        // A shown test that is gone counts as changed, so deleting a failing test can't let a fix
        // through.
        if (it == current.end() || it->second != digest) changed.push_back(path);
    }
    if (result == ResultToken::green_after_fix) {
        std::vector<std::string> not_shown;
        for (const auto& [path, digest] : current)
            if (!shown.contains(path)) not_shown.push_back(path);
        // Tests never shown are reported first. With shown {a: 1} and current {a: 2, b: 3}, the
        // agent hears about b under red_not_shown, and that a changed only once b is settled.
        if (!not_shown.empty()) return AgentRefusal{"red_not_shown", joined_by_comma(not_shown) + kRedNotShown};
        if (!changed.empty()) return AgentRefusal{"red_test_changed", joined_by_comma(changed) + kRedChanged};
        return RedCheckPass{};
    }
    if (!only_tests_changed) return AgentRefusal{"red_not_on_old_code", kRedNotOnOldCode};
    if (!changed.empty() && !approved)
        return AgentRefusal{"red_test_changed_unapproved", joined_by_comma(changed) + kRedChangedUnapproved};
    return RedCheckPass{current};
}

std::optional<ResultTexts> parse_recorded_result(DefectRoute route, const json::Value& reply) {
    if (route != DefectRoute::result && route != DefectRoute::dismiss) return std::nullopt;
    return result_texts(reply, true);
}

// Only the result route has an unrecorded reading; a dismissal whose reply says recorded is false
// matches neither parser.
std::optional<ResultTexts> parse_unrecorded_result(DefectRoute route, const json::Value& reply) {
    if (route != DefectRoute::result) return std::nullopt;
    return result_texts(reply, false);
}

std::optional<DefectFix> is_green_fixed_result(DefectRoute route, const json::Value& sent, const json::Value& reply) {
    if (route != DefectRoute::result) return std::nullopt;
    // An absent member compares unequal to the word, so a missing result or status also ends here.
    // The commit below comes from the body that was sent, not from the reply.
    if (string_member(sent, "result") != "green_after_fix" || string_member(reply, "status") != "fixed")
        return std::nullopt;
    auto commit = string_member(sent, "commitSha");
    if (!commit) return std::nullopt;
    return DefectFix{*commit, read_uncommitted_flag(sent)};
}

}  // namespace zorva::defect_resolution

#include "zorva/defect_resolution/probes.hpp"

namespace zorva::defect_resolution {

// Gathers the inputs of the check: digests shown earlier, digests now, approval, and whether only
// tests changed. The record is read and not changed; storing a passed red report is
// record_red_report's job.
RedCheckOutcome judge_result_report(const DefectResolutionRecordV1& record, const std::filesystem::path& worktree,
                                    const DefectTests& tests, std::string_view defect_id, ResultToken result) {
    DigestMap shown = record.redTests;
    std::set<std::string> test_paths;
    for (const auto& [path, digest] : tests) {
        test_paths.insert(path);
        // emplace keeps an entry that is already there, so the record's digest wins: if the record
        // has a as 1 and tests has a as 2, shown keeps 1.
        if (digest) shown.emplace(path, *digest);
    }
    std::set<std::string> recorded;
    for (const auto& [path, digest] : record.redTests) recorded.insert(path);
    const bool red = result == ResultToken::red_fails_on_base;
    // A worktree whose ignore or attribute files could stall git reads as one with changes
    // besides the tests, as a failed git run would, but at once.
    const RedReportProbe probe = red && git_reads_only_plain_files(worktree, record.repositoryRoot)
                                     ? probe_red_report(worktree, record.baseCommit, test_paths)
                                     : RedReportProbe{};
    DigestMap current = test_file_digests(worktree, test_paths, recorded, probe.untracked);
    const bool approved = record.correctedTestsApproved.contains(std::string(defect_id));
    return check_red_report(result, shown, current, approved, red && probe.only_tests_changed);
}

// A digest overwrites the recorded one for the same path, and other recorded paths stay. The
// defect's approval is erased along with it, so it covers one red report: changing the test again
// needs a new approval.
void record_red_report(DefectResolutionRecordV1& record, std::string_view defect_id, const DigestMap& digests) {
    for (const auto& [path, digest] : digests) record.redTests[path] = digest;
    record.correctedTestsApproved.erase(std::string(defect_id));
}

}  // namespace zorva::defect_resolution
