/*
 * Walks a phone table and a log text one item per call: each next() moves a cursor held in the
 * object and returns nullopt once the input is used up.
 */
#include "zorva/git/items.hpp"

#include "zorva/base/text.hpp"
#include "zorva/base/validators.hpp"

namespace zorva::git {

DecodeDevicePhoneKeys::DecodeDevicePhoneKeys(const PhoneTable* table) : table_(table) {
    if (table_) at_ = table_->begin();
}

std::optional<PhoneKeyItem> DecodeDevicePhoneKeys::next() {
    if (!table_) return std::nullopt;
    while (at_ != table_->end()) {
        const auto& [phone_id, key_text] = *at_++;
        // An entry whose key does not decode is passed over, not reported.
        if (auto key = base::decode_base64_key(key_text)) return PhoneKeyItem{phone_id, *key};
    }
    return std::nullopt;
}

bool is_log_word_separator(char32_t c) { return base::is_white_space(c) || base::is_control(c); }

std::optional<std::string_view> SplitLogWords::next() {
    while (at_ < text_.size()) {
        size_t start = at_;
        size_t end = start;
        while (end < text_.size()) {
            auto step = base::decode_scalar(text_.substr(end));
            // Invalid bytes do not end a word: they stay inside it, whatever scalar they decode
            // to.
            if (is_log_word_separator(step.scalar) && step.valid) break;
            end += step.length;
        }
        size_t after = end;
        if (end < text_.size()) after += base::decode_scalar(text_.substr(end)).length;
        at_ = after;
        if (end > start) return text_.substr(start, end - start);
    }
    return std::nullopt;
}

}  // namespace zorva::git
