/*
 * Checks and trims the JSON an agent answers with, and draws the test files from it. An answer is
 * kept only if its written form fits the budget: a list loses the defects the record does not
 * name, while a single defect is shortened in stages. The test reader then maps each test path to
 * a digest of the content given for it, or to nothing when no content came along.
 */
#include "zorva/defect_resolution/manifest.hpp"

#include "zorva/defect_resolution/agent.hpp"
#include "zorva/defect_resolution/probes.hpp"

namespace zorva::defect_resolution {

namespace json = base::json;

// Counts the bytes of the serialised text, so escapes and multi-byte characters weigh what they
// take when written.
std::size_t json_text_length(const json::Value& value) { return json::write(value).size(); }

namespace {

bool fits(const json::Value& value) { return json_text_length(value) <= kAnswerBudget; }

// Joins the project root and the test file: "app/" and "t/a.cpp" give "app/t/a.cpp". A root that
// is missing or not a string is ignored.
std::optional<std::string> test_path_of(const json::Value* target) {
    if (!target || !target->is_object()) return std::nullopt;
    const json::Value* file = target->find("testFile");
    if (!file || !file->is_string()) return std::nullopt;
    std::string path = file->as_string();
    if (const json::Value* root = target->find("projectRoot"); root && root->is_string()) {
        std::string_view trimmed = root->as_string();
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        // A root of nothing but "/" names the worktree itself: the path is the file alone.
        if (!trimmed.empty()) path = std::string(trimmed) + "/" + path;
    }
    // Judged after the join, so a root that is absolute or holds ".." is refused along with a bad
    // file name.
    if (!is_test_path(path)) return std::nullopt;
    return path;
}

}  // namespace

// None means the answer has the wrong shape or is still over budget after trimming. The answer is
// taken by value because it is edited in place.
std::optional<json::Value> parse_defect_manifest(json::Value answer, const DefectResolutionRecordV1& record,
                                                 bool single) {
    if (!single) {
        json::Value* defects = answer.is_object() ? answer.find("defects") : nullptr;
        if (!defects || !defects->is_array()) return std::nullopt;
        std::erase_if(defects->as_array(), [&](const json::Value& defect) {
            const json::Value* id = defect.is_object() ? defect.find("defectId") : nullptr;
            return !id || !id->is_string() || !resolution_names_defect(record, id->as_string());
        });
        // Measured after the filter, so dropped defects do not count against the budget. A list
        // that is still too long is refused whole, not cut.
        if (fits(answer)) return answer;
        return std::nullopt;
    }
    if (fits(answer)) return answer;
    if (!answer.is_object()) return std::nullopt;
    // The shortening goes from the least loss to the greatest, with the size measured between
    // stages: first the files in the tests, here and in the related manifestations, then the
    // related manifestations altogether.
    if (json::Value* tests = answer.find("tests")) note_omitted_files(*tests);
    if (json::Value* related = answer.find("relatedManifestations"); related && related->is_array())
        for (json::Value& manifestation : related->as_array())
            if (manifestation.is_object())
                if (json::Value* tests = manifestation.find("tests")) note_omitted_files(*tests);
    if (fits(answer)) return answer;
    // The member becomes an empty array, so readers still find a list there.
    set_member_in_name_order(answer, "relatedManifestations", json::Value(json::Value::Array{}));
    if (fits(answer)) return answer;
    return std::nullopt;
}

// Accepts a relative path with forward slashes whose parts are all real names: "a/b.cpp" passes,
// while "a//b", "./a" and "a/../b" do not.
bool is_test_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxTestPathBytes || path.front() == '/') return false;
    if (path.find_first_of("\\:") != std::string_view::npos) return false;
    std::size_t at = 0;
    while (true) {
        std::size_t slash = path.find('/', at);
        std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        // A trailing slash fails here too: for "a/" the second part starts at the end of the text
        // and is empty.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        at = slash + 1;
    }
}

DefectTests parse_defect_tests(const json::Value& defect) {
    DefectTests out;
    const json::Value* tests = defect.is_object() ? defect.find("tests") : nullptr;
    if (!tests || !tests->is_object()) return out;
    for (std::string_view which : {"red", "control"}) {
        const json::Value* test = tests->find(which);
        const json::Value* target = test && test->is_object() ? test->find("target") : nullptr;
        // When both tests name the same path, the second emplace changes nothing and one entry
        // remains.
        if (auto path = test_path_of(target)) out.emplace(*path, std::nullopt);
    }
    if (const json::Value* files = tests->find("files"); files && files->is_array()) {
        for (const json::Value& file : files->as_array()) {
            if (!file.is_object()) continue;
            const json::Value* path = file.find("path");
            const json::Value* content = file.find("content");
            if (!path || !content || !path->is_string() || !content->is_string()) continue;
            auto it = out.find(path->as_string());
            // Only paths named by a target get a digest; other files are skipped, and of two
            // entries for one path the later wins. The digest treats CRLF as LF, as
            // test_file_digests does for files on disk, so the two can be compared.
            if (it != out.end()) it->second = normalized_text_sha256(content->as_string());
        }
    }
    return out;
}

}  // namespace zorva::defect_resolution
