/*
 * Holds the pairs in an ordered map and serves lookups, inserts and a key-ordered walk, whose
 * single stored cursor GetFirst resets and GetNext advances, so two walks over one object would
 * disturb each other.
 */
#include "common/KeyValueRepository.h"

namespace KVRepositoryImpl {

bool KVMapRepository::SetValue(const std::u16string& key, const std::u16string& value, bool keepExisting) {
    auto [at, inserted] = map_.try_emplace(key, value);
    if (inserted) return true;
    if (keepExisting) return false;
    at->second = value;
    return true;
}

bool KVMapRepository::GetValue(const std::u16string& key, std::u16string& value) {
    auto found = map_.find(key);
    if (found == map_.end()) return false;
    value = found->second;
    return true;
}

bool KVMapRepository::GetFirst(std::u16string& key, std::u16string& value) {
    cursor_ = map_.begin();
    if (cursor_ == map_.end()) return false;
    key = cursor_->first;
    value = cursor_->second;
    return true;
}

bool KVMapRepository::GetNext(std::u16string& key, std::u16string& value) {
    // The end test comes first because an end iterator must not be incremented; it also gives
    // false before GetFirst.
    if (cursor_ == map_.end() || ++cursor_ == map_.end()) return false;
    key = cursor_->first;
    value = cursor_->second;
    return true;
}

}  // namespace KVRepositoryImpl
