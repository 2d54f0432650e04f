// URL parser: never crash, and whatever parses must print as text that reads back as the
// same URL (callers compare hosts and paths of re-parsed URLs, so drift would be a bug).
// Form-urlencoded pairs must survive writing and reading again.
#include "zorva/base/url.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "url_fuzz: %s\n  input:  \"%.*s\"\n  detail: \"%.*s\"\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

void check_round_trip(const base::Url& url, std::string_view input) {
    const std::string href = url.href();
    auto again = base::parse_url(href);
    if (!again) fault("href does not parse again", input, href);
    if (!(*again == url) || again->href() != href) fault("href parses to a different URL", input, href);

    // Re-applying the already encoded query and fragment changes nothing.
    base::Url copy = url;
    copy.set_query(url.query());
    copy.set_fragment(url.fragment());
    if (copy.href() != href) fault("set_query/set_fragment are not idempotent", input, copy.href());

    // Removing them leaves a URL that still round-trips.
    copy.set_query(std::nullopt);
    copy.set_fragment(std::nullopt);
    auto stripped = base::parse_url(copy.href());
    if (!stripped || !(*stripped == copy)) fault("URL without query/fragment drifts", input, copy.href());

    (void)url.origin();
    if (auto query = url.query()) {
        auto pairs = base::parse_form_urlencoded(*query);
        if (base::parse_form_urlencoded(base::serialize_form_urlencoded(pairs)) != pairs)
            fault("query pairs do not round-trip", input, *query);
    }
}

const base::Url& base_url(int which) {
    static const base::Url kBases[] = {
        base::parse_url("https://u:p@example.com:8443/a/b?q#f").value(),
        base::parse_url("file:///C:/dir/x").value(),
        base::parse_url("vorlan-zorva://oauth/callback?state=s").value(),
        base::parse_url("mailto:x?q").value(),
    };
    return kBases[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto url = base::parse_url(input)) check_round_trip(*url, input);
    for (int i = 0; i < 4; ++i)
        if (auto url = base::parse_url(input, &base_url(i))) check_round_trip(*url, input);

    auto pairs = base::parse_form_urlencoded(input);
    if (base::parse_form_urlencoded(base::serialize_form_urlencoded(pairs)) != pairs)
        fault("form pairs do not round-trip", input, base::serialize_form_urlencoded(pairs));

    (void)base::percent_decode(input);
    (void)base::percent_encode(input, base::EncodeSet::Userinfo);
    return 0;
}
