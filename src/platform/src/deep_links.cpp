#include "zorva/base/secure.hpp"
#include "zorva/base/url.hpp"

#include "zorva/platform/shell.hpp"

namespace platform {

void DeepLinks::set_startup_links(std::vector<std::string> links) {
    std::lock_guard lock(mutex_);
    startup_ = std::move(links);
}

std::vector<std::string> DeepLinks::startup_links() const {
    std::lock_guard lock(mutex_);
    return startup_;
}

namespace {

void wipe_all(std::vector<std::string>& urls) {
    for (std::string& url : urls) base::wipe(url);
}

// The JSON array of the URL texts, built in one allocation so that no grown buffer leaves a
// stray copy; the caller wipes it.
std::string json_array(const std::vector<std::string>& urls) {
    std::vector<std::string> quoted;
    quoted.reserve(urls.size());
    size_t size = 2 + urls.size();
    for (const std::string& url : urls) {
        quoted.push_back(json_quote(url));
        size += quoted.back().size();
    }
    std::string text;
    text.reserve(size);
    text += "[";
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (i) text += ",";
        text += quoted[i];
    }
    text += "]";
    wipe_all(quoted);
    return text;
}

}  // namespace

void DeepLinks::subscribe(Handler handler) {
    std::vector<std::vector<std::string>> early;
    {
        std::lock_guard lock(mutex_);
        handlers_.push_back(handler);
        early.swap(early_);
    }
    for (auto& urls : early) {
        std::string text = json_array(urls);
        handler(text);
        base::wipe(text);
        wipe_all(urls);
    }
}

void DeepLinks::subscribe_urls(UrlHandler handler) {
    std::vector<std::vector<std::string>> early;
    {
        std::lock_guard lock(mutex_);
        url_handlers_.push_back(handler);
        early.swap(early_);
    }
    for (auto& urls : early) {
        handler(urls);
        wipe_all(urls);
    }
}

void DeepLinks::notify(const std::vector<std::string>& urls) {
    std::vector<Handler> handlers;
    std::vector<UrlHandler> url_handlers;
    {
        std::lock_guard lock(mutex_);
        // Links can come in before start-up has subscribed; keep them for the first one.
        if (handlers_.empty() && url_handlers_.empty()) {
            early_.push_back(urls);
            return;
        }
        handlers = handlers_;
        url_handlers = url_handlers_;
    }
    // Outside the lock: a handler may subscribe or read the start-up links itself.
    for (const auto& handler : url_handlers) handler(urls);
    if (handlers.empty()) return;
    std::string text = json_array(urls);
    for (const auto& handler : handlers) handler(text);
    base::wipe(text);
}

}  // namespace platform

namespace platform {

std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    for (const auto& arg : args) {
        auto url = base::parse_url(arg);
        // The URL as the parser writes it: that is the text every later check sees.
        if (url && url->scheme() == "vorlan-zorva") links.push_back(url->href());
    }
    return links;
}

}  // namespace platform
