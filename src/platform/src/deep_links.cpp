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

void DeepLinks::subscribe(Handler handler) {
    std::vector<std::string> early;
    {
        std::lock_guard lock(mutex_);
        handlers_.push_back(handler);
        early.swap(early_);
    }
    for (const auto& text : early) handler(text);
}

void DeepLinks::notify(const std::vector<std::string>& urls) {
    std::string text = "[";
    for (size_t i = 0; i < urls.size(); ++i) {
        if (i) text += ",";
        text += json_quote(urls[i]);
    }
    text += "]";
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        // Links can come in before start-up has subscribed; keep them for the first one.
        if (handlers_.empty()) {
            early_.push_back(std::move(text));
            return;
        }
        handlers = handlers_;
    }
    // Outside the lock: a handler may subscribe or read the start-up links itself.
    for (const auto& handler : handlers) handler(text);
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
