// The table of user-visible texts: built-in English texts, replaced by those of "dlstr.xml".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/XmlParser.h"

namespace Quenta::client {

enum L10NKey : uint32_t {
    L10N_CAPTION_MESSAGEBOX = 0,
    L10N_CANCEL_BUTTON_TEXT = 1,
    L10N_MSG_USER_CANCEL = 2,
    L10N_MSG_ALREADY_RUNNING = 3,
    L10N_MSG_EXPIRED = 4,
    L10N_MSG_NETWORK_ERROR = 5,
    L10N_MSG_INTERNAL_ERROR = 6,
    L10N_STAGE_STARTUP = 7,
    L10N_STAGE_CHECK_NETWORK = 8,
    L10N_STAGE_CHECK_PKG = 9,
    L10N_STAGE_DOWNLOAD_PKG = 10,
    L10N_STAGE_APPLY_NEW_PKG = 11,
    L10N_STAGE_CHECK_TDW = 12,
    L10N_STAGE_DOWNLOAD_TDW = 13,
    L10N_STAGE_APPLY_NEW_TDW = 14,
    L10N_STAGE_CHECK_INTEGRITY = 15,
};
inline constexpr uint32_t L10N_KEY_COUNT = 16;

class DLStringReader : public XmlReader<DefaultXmlBufferProvider> {
public:
    struct Entry {
        std::u16string text;
        uint32_t supplied = 0;
    };

    static constexpr const char16_t* kFileName = u"dlstr.xml";

    static DLStringReader& GetInstance();

    // The key's text, or null for a number outside the table.
    const std::u16string* GetString(uint32_t key) const;

    // The key's name as files write it, or null.
    static const char16_t* KeyName(uint32_t key);

    // Logs every key the file did not supply.
    void CheckStrings() const;

    bool OnStartElement(const char16_t* name, const char16_t** attributes) override;
    bool OnEndElement(const char16_t* name) override;
    bool OnText(const char16_t* text, size_t length) override;

    // The result of loading "dlstr.xml", stored by the dialog.
    uint32_t loaded = 0;

protected:
    DLStringReader();

    std::map<uint32_t, Entry> table_;
    std::u16string currentId_;
};

}  // namespace Quenta::client
