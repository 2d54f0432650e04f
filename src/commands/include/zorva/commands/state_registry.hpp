#pragma once
// Shared state objects, one per type, registered by the setup hook and fetched by commands.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace commands {

class StateRegistry {
public:
    // Registers `state` as the object of type T. The first registration of a type stays;
    // a later one is refused (false), so no command ever sees its state swapped.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
    }

    // The object registered as T, or nullptr when none was.
    template <class T>
    std::shared_ptr<T> find() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace commands
