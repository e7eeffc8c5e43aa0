/*
 * Keeps the texts the launcher shows, starting from built-in English ones that a parsed XML file
 * can replace one by one. The parser's callbacks work as a chain: a start tag stores its Id, the
 * text after it is filed under the key with that name, and the end tag clears the Id. CheckStrings
 * is meant for after the parse, when it logs the keys that still have their built-in text. All
 * callers of GetInstance share one table.
 */
#include "Quenta.client.common/DLStringReader.h"

#include "common/Logger.h"

namespace Quenta::client {
namespace {

// The name is what an element's Id must match; the text is used until the file supplies another.
struct BuiltIn {
    const char16_t* name;
    const char16_t* text;
};

// The row number is the key, so the rows must stand in the order of the L10N key values. A key
// without a row would have null pointers here, and the constructor would build a string from null.
constexpr BuiltIn kBuiltIn[L10N_KEY_COUNT] = {
    {u"L10N_CAPTION_MESSAGEBOX", u"Zorvik Labs Skyvane"},
    {u"L10N_CANCEL_BUTTON_TEXT", u"Cancel"},
    {u"L10N_MSG_USER_CANCEL",
     u"Skyvane needs to download components before scanning\nyour computer. Do you want to cancel the "
     u"download?"},
    {u"L10N_MSG_ALREADY_RUNNING", u"Skyvane is already running on this computer."},
    {u"L10N_MSG_EXPIRED",
     u"This version of Skyvane has expired. Do you want to visit the Skyvane Web site\n to download the "
     u"latest "
     u"version?"},
    {u"L10N_MSG_NETWORK_ERROR",
     u"Unable to complete the download. Please ensure you have\nInternet connection and try again."},
    {u"L10N_MSG_INTERNAL_ERROR",
     u"An internal error has prevented Skyvane from opening.\nDo you want to visit the Skyvane Web site to "
     u"get the "
     u"latest\nversion and try again?"},
    {u"L10N_STAGE_STARTUP", u"Starting..."},
    {u"L10N_STAGE_CHECK_NETWORK", u"Checking network connection..."},
    {u"L10N_STAGE_CHECK_PKG", u"Checking for program updates..."},
    {u"L10N_STAGE_DOWNLOAD_PKG", u"Downloading program updates..."},
    {u"L10N_STAGE_APPLY_NEW_PKG", u"Applying program updates..."},
    {u"L10N_STAGE_CHECK_TDW", u"Checking for component updates..."},
    {u"L10N_STAGE_DOWNLOAD_TDW", u"Downloading component updates..."},
    {u"L10N_STAGE_APPLY_NEW_TDW", u"Applying component updates..."},
    {u"L10N_STAGE_CHECK_INTEGRITY", u"Verifying integrity..."},
};

}  // namespace

// The 0 marks a text as built in, which is what CheckStrings looks for.
DLStringReader::DLStringReader() {
    for (uint32_t key = 0; key < L10N_KEY_COUNT; ++key) table_[key] = Entry{kBuiltIn[key].text, 0};
}

DLStringReader& DLStringReader::GetInstance() {
    static DLStringReader instance;
    return instance;
}

// The pointer leads into the table, so a later parse changes the text behind it. An unknown key
// gives null.
const std::u16string* DLStringReader::GetString(uint32_t key) const {
    auto found = table_.find(key);
    return found == table_.end() ? nullptr : &found->second.text;
}

const char16_t* DLStringReader::KeyName(uint32_t key) {
    return key < L10N_KEY_COUNT ? kBuiltIn[key].name : nullptr;
}

void DLStringReader::CheckStrings() const {
    bool missing = false;
    for (const auto& [key, entry] : table_) {
        // A text that was not supplied is logged but stays usable, so an incomplete file does not
        // leave the dialog without words.
        if (entry.supplied) continue;
        LOG(LOG_ERROR, "%d is not initialized: %S", key, entry.text);
        missing = true;
    }
    if (!missing) LOG(LOG_NOTICE, "Downloader string reader initialized successfully");
}

bool DLStringReader::OnStartElement(const char16_t* name, const char16_t** attributes) {
    PushElement(name);
    currentId_ = GetAttribute(attributes, u"Id");
    return true;
}

// Clearing the Id keeps the blanks and line breaks between elements from being stored as a text.
// It also means that text following a nested element is ignored, because the outer Id is not
// restored.
bool DLStringReader::OnEndElement(const char16_t* name) {
    PopElement(name);
    currentId_.clear();
    return true;
}

// An Id that matches no key is ignored and parsing goes on. When text arrives again for the same
// key, it replaces the earlier one.
bool DLStringReader::OnText(const char16_t* text, size_t length) {
    for (uint32_t key = 0; key < L10N_KEY_COUNT; ++key) {
        if (currentId_ != kBuiltIn[key].name) continue;
        // A written backslash-n is a line break, with a space before it. One pass gives what
        // replacing from the start again and again would: a replacement never forms a new escape.
        std::u16string value;
        // The escape and its replacement are both two characters long, so the value never outgrows
        // the input's length.
        value.reserve(length);
        for (size_t at = 0; at < length; ++at) {
            // The length test keeps the look-ahead inside the buffer, which is measured by length;
            // a lone backslash at the end is copied as it is. The four characters a, backslash, n,
            // b become a, blank, line break, b.
            if (text[at] == u'\\' && at + 1 < length && text[at + 1] == u'n') {
                value += u" \n";
                ++at;
            } else {
                value += text[at];
            }
        }
        Entry& entry = table_[key];
        entry.text = std::move(value);
        entry.supplied = 1;
        break;
    }
    return true;
}

}  // namespace Quenta::client
