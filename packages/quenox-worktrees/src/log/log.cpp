#include "quenox/log/log.hpp"


namespace quenox::log {
namespace {

// The sink is swapped rarely and read on every event; a shared_ptr copy under a small
// lock keeps a sink alive while an event is being written even if it is replaced.
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;

std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

}  // namespace

std::string Event::field(const std::string& name) const {
    for (const auto& f : fields)
        if (f.name == name) return f.value;
    return {};
}

void set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

void emit(Event event) {
    if (auto sink = current_sink()) sink->write(event);
}

void warn(std::string target, std::string message, std::vector<Field> fields) {
    emit({std::move(target), Level::Warn, std::move(message), std::move(fields)});
}

void info(std::string target, std::string message, std::vector<Field> fields) {
    emit({std::move(target), Level::Info, std::move(message), std::move(fields)});
}

void CapturingSink::write(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> CapturingSink::events_with(const std::string& target, const std::string& message) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.target == target && e.message == message) out.push_back(e);
    return out;
}

void CapturingSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) { set_sink(sink_); }

ScopedCapture::~ScopedCapture() { set_sink(nullptr); }

}  // namespace quenox::log
