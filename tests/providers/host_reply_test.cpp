// The sidecar host's replies as the program judges them: the strict projection form, the
// catalog form that skips unknown members but no bad model, and the model writer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zorva/base/json.hpp"
#include "zorva/providers/host_reply.hpp"
#include "zorva/providers/provider_catalog.hpp"

namespace {

using namespace providers;
using E = LocalProviderError;

// The id that reply() puts in its envelopes and that the tests ask the judges for. Three envelopes
// in JudgingInPlaceAgreesWithTheRecords spell it out as literal text, so a change here must be
// made there too. Otherwise those cases turn into request mismatches, both judges refuse them, and
// the test still passes while covering less.
constexpr std::string_view kRequest = "provider-catalog-0123456789abcdef0123456789abcdef";

// The text of one model in the writer's member order, with no white space. Extra goes in after the
// last member, so it must start with its own comma. Neither argument is escaped: a value holding a
// backslash reaches the JSON as an escape. The modelId stays "a:b" whatever the value is. An
// optional member passed as extra lands behind the others, where the writer would not put it, so
// such a model is not in the writer's form.
std::string model(std::string_view extra = "", std::string_view value = "openrouter/a:b") {
    return fmt::format(R"({{"value":"{}","providerId":"openrouter","modelId":"a:b","name":"A B",)"
                       R"("source":"opencode-catalog","credentialEnvNames":["OPENROUTER_API_KEY"]{}}})",
                       value, extra);
}

// Wraps members in an envelope for kRequest. Members follow the status directly, so a non-empty
// string must begin with a comma, as models_of() output does. With "" the reply has no models
// member at all, which is a different case from an empty list.
std::string reply(std::string_view members, std::string_view status = "ready") {
    return fmt::format(R"({{"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{}","status":"{}"{}}})",
                       kRequest, status, members);
}

// Picks the judge that outcome() calls. A table case holds a single expected string, so both
// judges have to come to the same one.
enum class Judging { Records, AsTheRunDoes };

// Folds a judgement into one comparable string: the error code on refusal, or "ok:", the number of
// models, and the provenance, with "-" when there is none. A reply with two models and provenance
// "live" gives "ok:2:live".
std::string outcome(const std::string& captured, Judging judging = Judging::Records) {
    auto accepted = judging == Judging::Records ? accept_catalog_reply(captured, kRequest)
                                                : judge_catalog_output(captured, kRequest);
    if (!accepted) return std::string(local_provider_error_code(accepted.error()));
    std::size_t models = accepted->models.size();
    // The in-place judge may keep only the models' text and leave the records empty. Counting the
    // elements of that text makes its result comparable with the other path; without this a good
    // one-model reply would give "ok:0:-" there. Where both are empty the count stays 0.
    if (models == 0 && !accepted->modelsText.empty()) models = base::json::parse(accepted->modelsText.view())->as_array().size();
    return "ok:" + std::to_string(models) + ":" + accepted->codexProvenance.value_or("-");
}

// Joins model texts into a models member with a leading comma, ready for reply(). No white space
// goes between the items, because a single space is enough to take the list out of the writer's
// form. No items give an empty list, not a missing member.
std::string models_of(const std::vector<std::string>& items) {
    std::string out = ",\"models\":[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

// One captured output and the string outcome() must give for it, whichever judge is used.
struct AcceptanceCase {
    std::string captured;
    std::string expected;
};

// The table is a function because two tests use it: CatalogAcceptanceTable checks it against fixed
// results, and JudgingInPlaceAgreesWithTheRecords uses only the captured texts, as input for
// comparing the two judges. A case added here is therefore covered by both.
std::vector<AcceptanceCase> catalog_acceptance_cases() {
    const std::string ok = "ok:1:-";
    // Faults of many kinds share this one code, from broken JSON to a repeated value or a wrong
    // request id. A case that expects it proves a refusal but not its cause, so each text should
    // differ from an accepted one in a single respect.
    const std::string bad = "local_provider_catalog_protocol_invalid";
    // Expected when the status is "unavailable" and the reason is this very code. The cases fix
    // what may go with it: an empty list and even a malformed provenance still give this result,
    // while a listed model, another reason or no reason makes the reply a protocol error.
    const std::string unavailable = "local_provider_catalog_unavailable";
    std::vector<std::string> thousand, thousand_one;
    // Indices 0 to 999 fill the first list and index 1000 alone goes to the second. Each value has
    // its own number, so the longer list can be refused only for its length and not for a repeated
    // value.
    for (int i = 0; i < 1001; ++i) (i < 1000 ? thousand : thousand_one).push_back(model("", "openrouter/m" + std::to_string(i)));
    // Puts the thousand in front of the single extra model, which gives 1001 models: one past the
    // largest list the table accepts.
    thousand_one.insert(thousand_one.begin(), thousand.begin(), thousand.end());
    // A provider id of 96 bytes, used both as the id and as the part of the value before the
    // slash, since the two have to match: "other/a" under the provider "openrouter" is refused.
    const std::string p96(96, 'p');
    return {
        {reply(models_of({model()})), ok},
        {reply(models_of({model()})) + " \t\r\n", ok},
        {" " + reply(models_of({model()})), ok},
        {reply(models_of({model()})) + "{}", bad},
        {"", bad},
        {"\xff", bad},
        {reply(""), "ok:0:-"},
        {reply(",\"models\":[]"), "ok:0:-"},
        {reply(",\"models\":null"), bad},
        {reply(models_of({model()}) + ",\"extra\":{\"any\":[1]}"), ok},  // skipped in this form
        {reply(models_of({model(",\"extra\":1")})), bad},               // never in a model
        {reply(models_of({model()}) + ",\"status\":\"ready\""), bad},
        {reply(models_of({model(",\"name\":\"again\"")})), bad},
        {reply(models_of({model()}) + ",\"reason\":\"\""), bad},
        {reply(models_of({model()}) + ",\"reason\":null"), ok},
        {reply(models_of({model()}), "Ready"), bad},
        {reply(models_of(thousand)), "ok:1000:-"},
        {reply(models_of(thousand_one)), bad},
        {reply(models_of({model(), model(",\"contextWindowTokens\":5")})), bad},  // one value twice
        // One model under two providers, and values that differ only before their first slash
        // or only after it, are distinct values.
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":[]})",
                          R"({"value":"q/m","providerId":"q","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":[]})",
                          R"({"value":"p/n","providerId":"p","modelId":"n","name":"n","source":"native-connection","credentialEnvNames":[]})"})),
         "ok:3:-"},
        {reply(models_of({model("", "openrouter/a/b"), model("", "openrouter/a")})), "ok:2:-"},
        {reply(models_of({model("", "openrouter/a/b"), model("", "openrouter/a"), model("", "openrouter/a/b")})), bad},
        {reply(models_of({model("", "openrouter/" + std::string(373, 'v'))})), ok},  // 384 bytes
        {reply(models_of({model("", "openrouter/" + std::string(374, 'v'))})), bad},
        {reply(models_of({model("", "other/a")})), bad},
        {reply(models_of({model("", "openrouter/a b")})), bad},
        {reply(models_of({model("", "openrouter/a+b")})), bad},
        {reply(models_of({R"({"value":")" + p96 + R"(/m","providerId":")" + p96 +
                          R"(","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":[]})"})),
         ok},
        {reply(models_of({R"({"value":"vorlan-inference/m","providerId":"vorlan-inference","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":[]})"})),
         bad},
        {reply(models_of({R"({"value":"vorlan-inference2/m","providerId":"vorlan-inference2","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":[]})"})),
         ok},
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"Live","credentialEnvNames":[]})"})),
         bad},
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"","name":"m","source":"native-connection","credentialEnvNames":[]})"})),
         bad},
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection"})"})),
         bad},
        {reply(models_of({model(",\"contextWindowTokens\":0")})), bad},
        {reply(models_of({model(",\"contextWindowTokens\":9007199254740991")})), ok},
        {reply(models_of({model(",\"contextWindowTokens\":9007199254740992")})), bad},
        {reply(models_of({model(",\"contextWindowTokens\":1.5")})), bad},
        {reply(models_of({model(",\"contextWindowTokens\":-1")})), bad},
        {reply(models_of({model(",\"contextWindowTokens\":1e3")})), bad},
        {reply(models_of({model(",\"contextWindowTokens\":null")})), ok},
        {reply(models_of({model(",\"defaultReasoningEffort\":\"high\"")})), bad},
        {reply(models_of({model(",\"reasoningEfforts\":[\"low\",\"high\"],\"defaultReasoningEffort\":\"high\"")})), ok},
        {reply(models_of({model(",\"reasoningEfforts\":[\"low\"],\"defaultReasoningEffort\":\"high\"")})), bad},
        {reply(models_of({model(",\"reasoningEfforts\":[\"low\",\"low\"]")})), ok},
        {reply(models_of({model(",\"reasoningEfforts\":[\"High\"]")})), bad},
        {reply(models_of({model(",\"reasoningEfforts\":[\"none\",\"minimal\",\"low\",\"medium\",\"high\",\"xhigh\",\"max\",\"low\",\"low\"]")})),
         bad},
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":["A1","B_","C","D","E","F","G","H"]})"})),
         bad},
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":["A1","B_","CC","DD","EE","FF","GG","HH"]})"})),
         ok},
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":["A1","B_","CC","DD","EE","FF","GG","HH","II"]})"})),
         bad},
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":["1A"]})"})),
         bad},
        {reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":["Ab"]})"})),
         bad},
        {reply(models_of({model()}) + ",\"codexProvenance\":\"live\""), "ok:1:live"},
        {reply(models_of({model()}) + ",\"codexProvenance\":\"Live\""), bad},
        {reply(",\"reason\":\"local_provider_catalog_unavailable\",\"codexProvenance\":\"Live\"", "unavailable"),
         unavailable},
        {reply(",\"reason\":\"local_provider_catalog_unavailable\",\"models\":[]", "unavailable"), unavailable},
        {reply(",\"reason\":\"local_provider_catalog_unavailable\"" + models_of({model()}), "unavailable"), bad},
        {reply(",\"reason\":\"other\"", "unavailable"), bad},
        {reply("", "unavailable"), bad},
        {R"({"contractVersion":"zorva-local-provider-catalog-host.v2","requestId":")" + std::string(kRequest) +
             R"(","status":"ready"})",
         bad},
        {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"provider-catalog-x","status":"ready"})",
         bad},
        // Another request's catalog, in the writer's own form, is not this request's.
        {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"provider-catalog-fedcba9876543210fedcba9876543210","status":"ready")" +
             models_of({model()}) + "}",
         bad},
        {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + std::string(kRequest) +
             R"(0","status":"ready")" + models_of({model()}) + "}",
         bad},
        {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","status":"ready"})", bad},
        {"[]", bad},
    };
}

// Each case through both judging paths: the records read the long way, and the run's own
// path, which judges the writer's form where it stands and reads anything else the long way.
TEST(HostReply, CatalogAcceptanceTable) {
    // Non-fatal checks let the loop go on after a failure, so one run shows each case that is
    // wrong. The message holds only the first 300 bytes, as the lists of a thousand models would
    // swamp the log.
    for (const AcceptanceCase& c : catalog_acceptance_cases()) {
        EXPECT_EQ(outcome(c.captured), c.expected) << c.captured.substr(0, 300);
        EXPECT_EQ(outcome(c.captured, Judging::AsTheRunDoes), c.expected) << "as run: " << c.captured.substr(0, 300);
    }
}

TEST(HostReply, ProjectionFormIsStrict) {
    // Left without its closing brace so that each case can add its own ending: a further member, a
    // repeated one, or a second value after the object. The projection is a JSON string that holds
    // JSON, hence the escaped quotes.
    const std::string base = R"({"contractVersion":"c","requestId":"r","status":"ready","projectionJson":"{\"a\":1}")";
    auto ready = parse_host_response(base + "}\n");
    ASSERT_TRUE(ready);
    // The string's escapes are undone once and its content is left as text; it is not read as a
    // nested object.
    EXPECT_EQ(ready->projectionJson, R"({"a":1})");
    EXPECT_FALSE(ready->reason);
    // A null value does not excuse an unknown member here. The catalog form differs: it skips an
    // unknown member of the envelope.
    EXPECT_FALSE(parse_host_response(base + ",\"extra\":null}"));
    EXPECT_FALSE(parse_host_response(base + ",\"status\":\"ready\"}"));
    EXPECT_FALSE(parse_host_response(base + "} {}"));
    EXPECT_FALSE(parse_host_response(R"({"contractVersion":"c","requestId":"r"})"));
    // Status is required, so null is refused just as a missing status is. The next case shows the
    // opposite rule for the optional members, where null reads as absent.
    EXPECT_FALSE(parse_host_response(R"({"contractVersion":"c","requestId":"r","status":null})"));
    auto nulls = parse_host_response(R"({"contractVersion":"c","requestId":"r","status":"unavailable","projectionJson":null,"reason":"x"})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->projectionJson);
    EXPECT_EQ(nulls->reason, "x");
}

TEST(HostReply, ModelWriter) {
    // Initialised by position, so this line depends on the order of the struct's fields: the three
    // optional ones first, then value, provider, model, name, source and credential names. The
    // writer emits its members in that order too.
    ProviderCatalogModel m{std::nullopt, std::nullopt, std::nullopt, "p/m", "p", "m", "M", "native-connection", {}};
    base::json::Writer w;
    write_provider_catalog_model(w, m);
    // Unset optional members are left out altogether and not written as null. This is why a host
    // list with an explicit null cannot be copied as it stands and has to be written again.
    EXPECT_EQ(std::move(w).take(),
              R"({"value":"p/m","providerId":"p","modelId":"m","name":"M","source":"native-connection","credentialEnvNames":[]})");
    m.contextWindowTokens = 8192;
    // A list that is set but empty is not the same as an unset one: the writer must emit
    // "reasoningEfforts":[] for it. find_written_models relies on that difference as well, as a
    // later test checks.
    m.reasoningEfforts = std::vector<std::string>{};
    m.credentialEnvNames = {"P_KEY"};
    base::json::Writer full;
    write_provider_catalog_model(full, m);
    EXPECT_EQ(std::move(full).take(),
              R"({"contextWindowTokens":8192,"reasoningEfforts":[],"value":"p/m","providerId":"p","modelId":"m","name":"M","source":"native-connection","credentialEnvNames":["P_KEY"]})");
}

// A catalog whose models the host wrote exactly as the reply writes them is copied from the
// host's output; any other form is written again. Either way the reply's bytes are those of
// the writer, and only the writer's own form is ever copied.
TEST(HostReply, KeptModelsTextGivesTheWritersReply) {
    const std::string full = R"({"contextWindowTokens":8192,"reasoningEfforts":["low","high"],)"
                             R"("defaultReasoningEffort":"high","value":"openrouter/x","providerId":"openrouter",)"
                             R"("modelId":"x","name":"X \u00e9","source":"opencode-catalog","credentialEnvNames":[]})";
    // The counterpart of the escaped name: characters beyond ASCII given as plain UTF-8 are what
    // the writer emits, so a list with this model is copied.
    const std::string utf8 = R"({"value":"openrouter/u","providerId":"openrouter","modelId":"u","name":"Ünï 名",)"
                             R"("source":"opencode-catalog","credentialEnvNames":["A1","OPENROUTER_API_KEY"]})";
    // Copied says whether the judge should keep the host's text of the models. The final reply
    // must be the same for both answers.
    struct Case {
        std::string name;
        std::string captured;
        bool copied;
    };
    // The cases turn on bytes, not meaning. A space, an escaped solidus or a null changes nothing
    // in the records but stops the copy. An empty list can be copied as "[]", while an absent one
    // leaves no text to keep. With a decoy in front, the text found has to equal what the writer
    // gives for the real models: a different decoy list prevents the copy, and an identical one
    // does no harm because its bytes are the same.
    const Case cases[] = {
        {"one model", reply(models_of({model()})), true},
        {"many", reply(models_of({model("", "openrouter/a"), model("", "openrouter/b"), utf8})), true},
        {"none", reply(",\"models\":[]"), true},
        {"absent", reply(""), false},
        {"an unknown member first", reply(models_of({model()})).replace(0, 1, "{\"x\":1,"), true},
        {"space in the list", reply(",\"models\":[ " + model() + "]"), false},
        {"space in a model", reply(models_of({model().replace(1, 0, " ")})), false},
        {"an escape", reply(models_of({full})), false},
        {"a solidus escaped", reply(models_of({model("", "openrouter\\/a")})), false},
        {"a null member", reply(models_of({model(",\"contextWindowTokens\":null")})), false},
        {"another order", reply(models_of({R"({"providerId":"openrouter","value":"openrouter/a:b","modelId":"a:b","name":"A B",)"
                                           R"("source":"opencode-catalog","credentialEnvNames":["OPENROUTER_API_KEY"]})"})),
         false},
        {"a decoy list first", reply(",\"decoy\":{\"models\":[" + model("", "openrouter/decoy") + "]}" + models_of({model()})),
         false},
        {"the same list first", reply(",\"decoy\":{\"models\":[" + model() + "]}" + models_of({model()})), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = accept_catalog_output(c.captured, kRequest);
        auto plain = accept_catalog_reply(c.captured, kRequest);
        ASSERT_TRUE(kept);
        ASSERT_TRUE(plain);
        // This comes before the replies are built, because both results are moved into
        // build_provider_catalog_reply and must not be read afterwards.
        EXPECT_EQ(kept->modelsText.empty(), !c.copied);
        EXPECT_TRUE(plain->modelsText.empty());
        // accept_catalog_output keeps the text in addition to the records, so its models are
        // filled in even when the list is copied. judge_catalog_output differs in this: it may
        // leave them empty.
        EXPECT_EQ(kept->models, plain->models);
        auto copied = build_provider_catalog_reply(std::move(*kept), true, {});
        auto written = build_provider_catalog_reply(std::move(*plain), true, {});
        base::json::Writer w;
        write_json(w, written);
        const std::string expected = std::move(w).take();
        // Both replies are held to the writer's output for the plain records, so a copied stretch
        // that differed by one byte would show here.
        EXPECT_EQ(reply_json(copied), expected);
        EXPECT_EQ(reply_json(written), expected);
        base::json::Writer again;
        // Serialises the same reply a second time, through the other function. Passing it to
        // reply_json as a named object must leave the kept text intact, or this output would
        // differ.
        write_json(again, copied);
        EXPECT_EQ(std::move(again).take(), expected);
    }
    // Whatever a stretch holds, it is found only where it is the writer's text of the models.
    ProviderCatalogModel m{8192, std::vector<std::string>{}, std::nullopt, "p/m", "p", "m", "M", "native-connection", {"P_KEY"}};
    base::json::Writer w;
    write_provider_catalog_model(w, m);
    // The stretch to be found includes the list's brackets, so they are added around the writer's
    // text of the single model.
    const std::string text = "[" + std::move(w).take() + "]";
    auto found = find_written_models("{\"models\":" + text + "}", {m});
    ASSERT_TRUE(found);
    // The result is an offset and a length. The text before the list, {"models":, is 10 bytes
    // long, so the opening bracket stands at offset 10.
    EXPECT_EQ(found->first, 10u);
    EXPECT_EQ(found->second, text.size());
    // Tries each proper prefix of the list, from nothing up to all but the closing bracket. None
    // may match, and the search must not run past the end of a text that stops early.
    for (size_t cut = 0; cut < text.size(); ++cut)
        EXPECT_FALSE(find_written_models("{\"models\":" + text.substr(0, cut) + "}", {m})) << cut;
    // The text is right but the records differ: first by one digit, 8192 against 8193, then by an
    // unset list where the text has an empty one, and last by a second model that the text lacks.
    // Each must prevent a match, since the text would otherwise stand for models it does not hold.
    ProviderCatalogModel other = m;
    other.contextWindowTokens = 8193;
    EXPECT_FALSE(find_written_models("{\"models\":" + text + "}", {other}));
    other = m;
    other.reasoningEfforts.reset();
    EXPECT_FALSE(find_written_models("{\"models\":" + text + "}", {other}));
    EXPECT_FALSE(find_written_models("{\"models\":" + text + "}", {m, m}));
}

// The replies are read straight from the captured text; what that reading cannot vouch for
// is read through the document, as every reply once was. Both must give the same record or
// the same refusal, whatever the skipped members hold.
TEST(HostReply, ReadingStraightFromTheTextAgreesWithTheDocument) {
    using namespace std::string_literals;
    // The reference reading: parse the whole document, then decode the record from it. TRY passes
    // a parse error straight to the caller, so the error texts can be compared as well as the
    // success.
    auto catalog_by_document = [](const std::string& captured) -> base::Result<CatalogHostResponse, std::string> {
        base::json::Value value = TRY(base::json::parse(captured));
        // A null list is refused here in the exact words expected of the direct reading, because
        // the loop below compares the messages. An absent list is let through, as find then gives
        // no pointer.
        if (const base::json::Value* models = value.find("models"); models && models->is_null())
            return base::fail(std::string("invalid type: null, expected a sequence"));
        return base::json::decode<CatalogHostResponse>(value);
    };
    // The literal is broken in the middle because a raw string does not process escapes: \xc3\xa9
    // has to stand in an ordinary literal to become the two bytes of the character. The quote,
    // backslash and newline escapes stay in the raw parts so that the reader has to undo them.
    const std::string escaped = R"({"value":"openrouter/e","providerId":"openrouter","modelId":"e","name":"A \"B\" \\ \n caf)"
                                "\xc3\xa9"
                                R"(","source":"opencode-catalog","credentialEnvNames":[],"reasoningEfforts":["low"]})";
    // Accepted and refused texts are mixed and not marked, as this test asks only for agreement.
    // Cases with a zero byte need the s suffix: without it the literal would end at that byte and
    // the case would test a shorter text.
    const std::string catalogs[] = {
        reply(models_of({model(), escaped})),
        reply(models_of({model()}) + ",\"extra\":{\"deep\":[[{\"x\":\"\xe2\x82\xac\\t\"}],1.5e3,-0,null,true]}"),
        " \n" + reply(" , \"models\" : [ " + model() + " ] ") + "\r\n",
        reply(",\"models\":null"),
        reply(models_of({model()}) + ",\"extra\":{\"x\":1,\"x\":2}"),  // a repeat inside a skipped member
        reply(models_of({model()}) + ",\"extra\":\"\xff\""),
        reply(models_of({model()}) + ",\"extra\":\"a\0b\""s),
        reply(models_of({model()}) + ",\"extra\":1e400"),
        reply(models_of({model()}) + ",\"extra\":" + std::string(200, '[') + std::string(200, ']')),
        reply(models_of({model()})) + "\0"s,
        reply(models_of({model()})) + "x",
        reply(models_of({model(",\"more\":1")})),
        reply(models_of({model(",\"contextWindowTokens\":12345678901234567890")})),
        reply(models_of({model(",\"contextWindowTokens\":1234567890123456789")})),
        reply(models_of({model(",\"contextWindowTokens\":-0")})),
        reply(models_of({model("", "openrouter/\\u0061")})),  // an escape the direct reading leaves alone
        reply(models_of({model()}) + ",\"\\u0065xtra\":1"),
        reply(models_of({model()}) + ",\"reason\":\"\\u006f\""),
        "\xEF\xBB\xBF" + reply(models_of({model()})),
        "[" + reply("") + "]",
    };
    for (const std::string& captured : catalogs) {
        auto direct = parse_catalog_host_response(captured);
        auto document = catalog_by_document(captured);
        // Fatal, because the lines below read the value or the error of both results according to
        // this one outcome.
        ASSERT_EQ(static_cast<bool>(direct), static_cast<bool>(document)) << captured.substr(0, 200);
        if (!direct) {
            // Even the wording of a refusal has to match, so a message changed in one reader must
            // be changed in the other.
            EXPECT_EQ(direct.error(), document.error()) << captured.substr(0, 200);
            continue;
        }
        EXPECT_EQ(direct->models, document->models);
        EXPECT_EQ(direct->contractVersion, document->contractVersion);
        EXPECT_EQ(direct->requestId, document->requestId);
        EXPECT_EQ(direct->status, document->status);
        EXPECT_EQ(direct->reason, document->reason);
        EXPECT_EQ(direct->codexProvenance, document->codexProvenance);
    }
    // Agreement alone would hold if both readers made the same mistake, so the decoded name is
    // checked once against a fixed value.
    EXPECT_EQ(parse_catalog_host_response(reply(models_of({escaped}))).value().models[0].name,
              "A \"B\" \\ \n caf\xc3\xa9");

    // The same reference for the projection form. It needs no special treatment of null, since its
    // optional members take null as absent.
    auto projection_by_document = [](const std::string& captured) -> base::Result<HostResponse, std::string> {
        base::json::Value value = TRY(base::json::parse(captured));
        return base::json::decode<HostResponse>(value);
    };
    const std::string head = R"({"contractVersion":"c","requestId":"r","status":"ready")";
    // The cases aim at the string inside the projection: nested escapes, an escaped brace that
    // decodes to "{}", an escaped zero character and the bytes of a surrogate. That last one is an
    // ordinary literal because it needs the real bytes. The rest break the envelope: a repeat, an
    // unknown member, text after the object, and an array in its place.
    const std::string projections[] = {
        head + R"(,"projectionJson":"{\"selection\":{},\"pad\":\"x\\\\y\"}"})",
        head + R"(,"projectionJson":null,"reason":"x"})",
        head + R"(,"projectionJson":"\u007b}"})",
        head + R"(,"projectionJson":"{}","projectionJson":"{}"})",
        head + R"(,"projectionJson":"{}","extra":null})",
        head + R"(,"projectionJson":"\u0000"})",
        head + ",\"projectionJson\":\"\xed\xa0\x80\"}",
        head + R"(,"projectionJson":"{}"} [])",
        R"(["c","r","ready","{}",null])",
    };
    for (const std::string& captured : projections) {
        auto direct = parse_host_response(captured);
        auto document = projection_by_document(captured);
        ASSERT_EQ(static_cast<bool>(direct), static_cast<bool>(document)) << captured;
        if (!direct) {
            // As in the catalog loop, the messages must be equal and not merely both present.
            EXPECT_EQ(direct.error(), document.error()) << captured;
            continue;
        }
        EXPECT_EQ(direct->projectionJson, document->projectionJson) << captured;
        EXPECT_EQ(direct->reason, document->reason) << captured;
        EXPECT_EQ(direct->status, document->status) << captured;
    }
}

// A reply judged where it stands (the models' text kept, no record made of them) gives the
// command the same reply as the records do, or the same refusal: over the acceptance table,
// and over texts that differ from the writer's form in one place, or hold what the JSON
// rules refuse inside a model.
TEST(HostReply, JudgingInPlaceAgreesWithTheRecords) {
    using namespace std::string_literals;
    // Puts the name into the model without escaping it, so that a case can place raw bytes, a
    // control character or a ready-made escape inside the string. The view carries its length,
    // which lets a name with a zero byte through whole.
    auto named = [](std::string_view name, std::string_view value = "openrouter/n") {
        return fmt::format(R"({{"value":"{}","providerId":"openrouter","modelId":"n","name":"{}",)"
                           R"("source":"opencode-catalog","credentialEnvNames":[]}})",
                           value, name);
    };
    // A model with its optional members set, in the writer's order. The text "native-connection"
    // occurs in its value and provider id as well as in its source.
    const std::string full = R"({"contextWindowTokens":8192,"reasoningEfforts":["low","high"],)"
                             R"("defaultReasoningEffort":"high","value":"native-connection-abc/x","providerId":)"
                             R"("native-connection-abc","modelId":"x","name":"X","source":"native-connection",)"
                             R"("credentialEnvNames":["A1","B2"]})";
    const std::string codex = R"({"value":"codex/c","providerId":"codex","modelId":"c","name":"C","source":"codex-account","credentialEnvNames":[]})";
    std::vector<std::string> texts;
    for (const AcceptanceCase& c : catalog_acceptance_cases()) texts.push_back(c.captured);
    // Three models in the writer's form followed by a provenance, so judging has to go on past the
    // end of the list. The sources check at the end of the test uses this text too.
    const std::string written = reply(models_of({model(), full, codex}) + ",\"codexProvenance\":\"cache\"");
    // Cuts the text at 0, 7, 14 and so on. Each piece lacks at least the closing brace, so these
    // are truncated outputs; the step of seven keeps their number down while still landing in many
    // different members.
    for (size_t cut = 0; cut < written.size(); cut += 7) texts.push_back(written.substr(0, cut));
    const std::string more[] = {
        written,
        reply(models_of({named("\xc3\xa9 \xe5\x90\x8d \xf0\x9f\x98\x80")})),  // well-formed UTF-8
        reply(models_of({named("\xff")})),
        reply(models_of({named("\xc0\xaf")})),       // an overlong form
        reply(models_of({named("\xed\xa0\x80")})),   // a surrogate
        reply(models_of({named("\xe5\x90")})),       // cut short
        reply(models_of({named("a\x01")})),
        reply(models_of({named("a\0b"s)})),
        reply(models_of({named("a\x7f")})),
        reply(models_of({named("a\\u0062")})),
        reply(models_of({named("a\\\"b")})),
        reply(models_of({model(",\"contextWindowTokens\":05")})),
        reply(models_of({model(",\"contextWindowTokens\":1.0")})),
        reply(models_of({model(",\"contextWindowTokens\":18446744073709551616")})),
        reply(models_of({R"({"contextWindowTokens":7,"value":"openrouter/a:b","providerId":"openrouter","modelId":"a:b","name":"A B","source":"opencode-catalog","credentialEnvNames":["OPENROUTER_API_KEY"]})"})),
        reply(models_of({R"({"value":"openrouter/a:b","contextWindowTokens":7,"providerId":"openrouter","modelId":"a:b","name":"A B","source":"opencode-catalog","credentialEnvNames":["OPENROUTER_API_KEY"]})"})),
        reply(models_of({R"({"defaultReasoningEffort":"low","reasoningEfforts":["low"],"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":[]})"})),
        reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","credentialEnvNames":[],"source":"native-connection"})"})),
        reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","source":"native-connection","credentialEnvNames":[]})"})),
        reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":["A1",]})"})),
        reply(models_of({R"({"value":"p/m","providerId":"p","modelId":"m","name":"m","source":"native-connection","credentialEnvNames":["A1"],})"})),
        reply(models_of({model()}) + models_of({model("", "openrouter/other")})),  // the list twice
        reply(",\"mod\\u0065ls\":[" + model() + "]"),
        reply(",\"x\\\"models\":[" + model("", "openrouter/decoy") + "]" + models_of({model()})),
        reply(",\"x\\\"models\":[" + model("", "openrouter/decoy") + "]"),
        reply(",\"models\" : [" + model() + "]"),
        reply(",\"padding\":\"" + std::string(300, 'p') + "\"" + models_of({model(), full})),  // the list moves to the front
        reply(",\"models\":[" + model() + " ]"),
        reply(",\"models\":[" + model() + ", " + named("b", "openrouter/b") + "]"),
        reply(models_of({model()}) + ",\"codexProvenance\":null"),
        reply(models_of({model()}) + ",\"codexProvenance\":\"li\\u0076e\""),
        reply(models_of({model()}) + ",\"codexProvenance\":\"li\\/ve\""),
        reply(models_of({model()}) + ",\"reason\":\"x\""),
        R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"provider-catalog-0123456789abcdef0123456789abcdef","status":"re\u0061dy","models":[]})",
        R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"provider-catalog-0123456789abcdef0123456789abcdef","status":"ready","models":[],"status":"ready"})",
        R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"provider-catalog-0123456789abcdef0123456789abcdef","models":[]})",
    };
    texts.insert(texts.end(), std::begin(more), std::end(more));
    // The optional members where the writer puts them, ahead of the rest.
    auto ahead = [](std::string_view members) {
        // Members go before the value, so a non-empty string must end with a comma, the reverse of
        // the rule for model(). This matters because optional members placed last are out of the
        // writer's order, and their limits would then be tested only on the long way.
        return reply(models_of({fmt::format(R"({{{}"value":"openrouter/f","providerId":"openrouter","modelId":"f",)"
                                            R"("name":"F","source":"opencode-catalog","credentialEnvNames":[]}})",
                                            members)}));
    };
    // Covers the edges of the number rule: leading zero, sign, fraction, exponent, trailing space,
    // and the step from 9007199254740991, which the table accepts, to the next integer, which it
    // refuses. 18446744073709551615 is the largest unsigned 64-bit value. The two beyond it would
    // wrap to a small number, 0 in the first case, if digits were added up without an overflow
    // check.
    for (std::string_view number : {"7", "0", "05", "-1", "1.0", "1e3", "7 ", "9007199254740991", "9007199254740992",
                                    "18446744073709551615", "18446744073709551616", "99999999999999999999999"})
        texts.push_back(ahead(fmt::format(R"("contextWindowTokens":{},)", number)));
    // Lists of eight and nine entries stand on the two sides of a limit, and repeated entries are
    // used because the table accepts them. The others try a default with no matching effort, a
    // member given twice, members in the wrong order, nulls and an unquoted word.
    for (std::string_view efforts :
         {R"("reasoningEfforts":[],)", R"("reasoningEfforts":[],"defaultReasoningEffort":"low",)",
          R"("reasoningEfforts":["low","low","low","low","low","low","low","low"],)",
          R"("reasoningEfforts":["low","low","low","low","low","low","low","low","low"],)",
          R"("reasoningEfforts":["low"],"reasoningEfforts":["low"],)", R"("reasoningEfforts":["low"] ,)",
          R"("defaultReasoningEffort":"low","reasoningEfforts":["low"],)", R"("contextWindowTokens":null,)",
          R"("reasoningEfforts":null,)", R"("reasoningEfforts":["low"],)", R"("reasoningEfforts":[low],)"})
        texts.push_back(ahead(efforts));
    texts.push_back(reply(models_of({"{}"})));
    texts.push_back(reply(models_of({})));
    texts.push_back(reply(models_of({model(), "{}"})));
    // Counts the texts judged without records. If the in-place path always fell back to the long
    // way, the comparisons below would still agree, so the minimum checked at the end is what
    // shows that the path was used.
    size_t kept_in_place = 0;
    for (const std::string& captured : texts) {
        SCOPED_TRACE(captured.substr(0, 300));
        auto judged = judge_catalog_output(captured, kRequest);
        auto accepted = accept_catalog_output(captured, kRequest);
        ASSERT_EQ(static_cast<bool>(judged), static_cast<bool>(accepted));
        if (!judged) {
            EXPECT_EQ(judged.error(), accepted.error());
            continue;
        }
        EXPECT_EQ(judged->codexProvenance, accepted->codexProvenance);
        EXPECT_EQ(judged->sources.codex, accepted->sources.codex);
        EXPECT_EQ(judged->sources.openCode, accepted->sources.openCode);
        EXPECT_EQ(judged->sources.openRouter, accepted->sources.openRouter);
        // Empty records beside a non-empty reference mean that the list was kept as text, so the
        // text must be there. An empty list goes to the other branch, where two empty vectors
        // compare equal.
        if (judged->models.empty() && !accepted->models.empty()) {
            EXPECT_FALSE(judged->modelsText.empty());
            ++kept_in_place;
        } else {
            EXPECT_EQ(judged->models, accepted->models);
        }
        // Moves the reference away, so the comparisons that read its models and sources have to
        // stand above this line.
        const std::string expected = reply_json(build_provider_catalog_reply(std::move(*accepted), false, {}));
        EXPECT_EQ(reply_json(build_provider_catalog_reply(std::move(*judged), false, {})), expected);
        // Given up, the reply is made in the host's output where it has the room (one with
        // room to spare, the host run's), and the same text where it has not.
        for (size_t spare : {size_t{0}, size_t{4096}}) {
            // Each round needs a fresh copy because the judge is given the string itself and may
            // build the reply in it.
            std::string output = captured;
            output.reserve(output.size() + spare);
            // Taken after reserve, which may move the string to another buffer; an address from
            // before it would prove nothing.
            const char* buffer = output.data();
            auto again = judge_catalog_output(std::move(output), kRequest);
            ASSERT_TRUE(again);
            // Has to be worked out before the result is moved into the reply builder.
            const bool in_place = again->models.empty() && !again->modelsText.empty();
            const std::string text = reply_json(build_provider_catalog_reply(std::move(*again), false, {}));
            EXPECT_EQ(text, expected) << spare;
            if (in_place && spare) {
                // With two pointers to const char EXPECT_EQ compares addresses, not contents.
                // Equal addresses show that the reply was made in the buffer handed over. With no
                // spare room only the text is required to match, as the reply may then need a new
                // buffer.
                EXPECT_EQ(text.data(), buffer);
            }
        }
    }
    // With connections the head and the tail outgrow the output's own envelope.
    ProviderConnectionView view;
    // The same view is passed twice below so that the reply carries a list of connections and not
    // just one. These are also the calls in this test that pass true for the second argument.
    view.id = "openrouter-imported-v1";
    auto with = judge_catalog_output(written, kRequest);
    auto plain = accept_catalog_output(written, kRequest);
    ASSERT_TRUE(with && plain);
    EXPECT_EQ(reply_json(build_provider_catalog_reply(std::move(*with), true, {view, view})),
              reply_json(build_provider_catalog_reply(std::move(*plain), true, {view, view})));
    EXPECT_GE(kept_in_place, 15u);  // the writer's form is judged in place, not read the long way

    // What the sources say follows from the models either way.
    auto sources = judge_catalog_output(written, kRequest);
    ASSERT_TRUE(sources);
    // Shows that no records were made for this text, so the three flags checked next cannot have
    // been read from a list of models in the result.
    EXPECT_TRUE(sources->models.empty());
    EXPECT_TRUE(sources->sources.codex && sources->sources.openCode && sources->sources.openRouter);
    EXPECT_EQ(sources->codexProvenance, "cache");
}

// A list of the host's largest size, judged where it stands, gives what the records give:
// names that hold the text between two models, a value twice far apart, one model too many,
// a bad model near the end, white space near the end.
TEST(HostReply, ALargeListJudgedInPlaceAgreesWithTheRecords) {
    // One model of somewhat under 600 bytes, most of it filler in modelId and name, so a thousand
    // of them exceed half a megabyte. The tail is appended to the name unescaped, which lets a
    // case put a separator or a control character inside the string.
    auto big = [](size_t i, std::string_view name_tail = "") {
        return fmt::format(R"({{"value":"openrouter/m{}","providerId":"openrouter","modelId":"{}","name":"{}{}",)"
                           R"("source":"opencode-catalog","credentialEnvNames":["OPENROUTER_API_KEY"]}})",
                           i, std::string(200, 'i'), std::string(240, 'n'), name_tail);
    };
    // Builds a reply from count models, calling item with each index so that a case can alter a
    // single position. The provenance after the list checks that a judge still reads what follows
    // a very long one.
    auto list = [&](size_t count, auto&& item) {
        std::vector<std::string> models;
        for (size_t i = 0; i < count; ++i) models.push_back(item(i));
        return reply(models_of(models) + ",\"codexProvenance\":\"live\"");
    };
    struct Case {
        std::string name;
        std::string captured;
        bool accepted;
    };
    // The faults sit near the end, so a judge has gone through most of the list before it meets
    // them. In "a value twice" index 999 takes the value of index 3, which puts the pair 996
    // places apart. The "},{" inside a name looks like the border between two models but is plain
    // string content, so the list stays good.
    const Case cases[] = {
        {"plain", list(1000, [&](size_t i) { return big(i); }), true},
        {"the text between two models in names", list(1000, [&](size_t i) { return big(i, "},{"); }), true},
        {"a value twice", list(1000, [&](size_t i) { return big(i == 999 ? 3 : i); }), false},
        {"one too many", list(1001, [&](size_t i) { return big(i); }), false},
        {"a bad model near the end", list(1000, [&](size_t i) { return i == 998 ? big(i, "\x01") : big(i); }), false},
        {"space near the end", list(1000, [&](size_t i) { return i == 990 ? " " + big(i) : big(i); }), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the purpose of the test: if the filler were shortened, the cases would still pass
        // but would no longer be large.
        ASSERT_GT(c.captured.size(), 500'000u);
        auto judged = judge_catalog_output(c.captured, kRequest);
        auto accepted = accept_catalog_output(c.captured, kRequest);
        // Both judges are held to the outcome stated in the case and not only to each other, so a
        // mistake they share would also fail.
        ASSERT_EQ(static_cast<bool>(judged), c.accepted);
        ASSERT_EQ(static_cast<bool>(accepted), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(judged.error(), accepted.error());
            continue;
        }
        // A space before one model is valid JSON but not the writer's form, so that case is read
        // into records while the other accepted ones keep their text. The check goes by the case's
        // name, so renaming the case means changing this line as well.
        EXPECT_EQ(judged->models.empty(), c.name != "space near the end");
        EXPECT_EQ(judged->codexProvenance, "live");
        EXPECT_EQ(reply_json(build_provider_catalog_reply(std::move(*judged), false, {})),
                  reply_json(build_provider_catalog_reply(std::move(*accepted), false, {})));
    }
}

}  // namespace
