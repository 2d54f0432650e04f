#pragma once
// Structured log events of the engine: a target, a level, a message and named fields.
// The program installs no destination; tests install a capturing sink to see them.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quenox::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

struct Event {
    std::string target;
    Level level = Level::Info;
    std::string message;
    std::vector<Field> fields;

    // The value of a named field; empty when the event has none of that name.
    [[nodiscard]] std::string field(const std::string& name) const;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Event& event) = 0;
};

// Replaces the process-wide destination; nullptr drops every event.
void set_sink(std::shared_ptr<Sink> sink);

void emit(Event event);
void warn(std::string target, std::string message, std::vector<Field> fields = {});
void info(std::string target, std::string message, std::vector<Field> fields = {});

// Keeps every event it receives; safe to use from several threads.
class CapturingSink final : public Sink {
public:
    void write(const Event& event) override;
    [[nodiscard]] std::vector<Event> events() const;
    [[nodiscard]] std::vector<Event> events_with(const std::string& target, const std::string& message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Installs a capturing sink for the lifetime of the object and removes it afterwards.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CapturingSink& sink() { return *sink_; }

private:
    std::shared_ptr<CapturingSink> sink_;
};

}  // namespace quenox::log
