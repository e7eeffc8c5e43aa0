// Key-value repositories: XML files whose second-level elements are keys and whose texts are
// values, written by the scanner and read by the launcher.
#pragma once

#include <map>
#include <string>

#include "common/XmlParser.h"

class IKeyValueRepository {
public:
    // keepExisting and the key present: nothing changes, false. Otherwise inserted or replaced.
    virtual bool SetValue(const std::u16string& key, const std::u16string& value, bool keepExisting) = 0;
    // False, value untouched, when the key is absent.
    virtual bool GetValue(const std::u16string& key, std::u16string& value) = 0;
    // Enumeration in key order (code unit by code unit).
    virtual bool GetFirst(std::u16string& key, std::u16string& value) = 0;
    virtual bool GetNext(std::u16string& key, std::u16string& value) = 0;

protected:
    // Never deleted through the interface.
    ~IKeyValueRepository() = default;
};

namespace KVRepositoryImpl {

class KVMapRepository : public IKeyValueRepository {
public:
    KVMapRepository() = default;
    KVMapRepository(const KVMapRepository& other) : map_(other.map_) {}
    KVMapRepository& operator=(const KVMapRepository& other) {
        map_ = other.map_;
        cursor_ = map_.end();
        return *this;
    }
    virtual ~KVMapRepository() = default;

    bool SetValue(const std::u16string& key, const std::u16string& value, bool keepExisting) override;
    bool GetValue(const std::u16string& key, std::u16string& value) override;
    bool GetFirst(std::u16string& key, std::u16string& value) override;
    bool GetNext(std::u16string& key, std::u16string& value) override;

private:
    std::map<std::u16string, std::u16string> map_;
    std::map<std::u16string, std::u16string>::const_iterator cursor_ = map_.end();
};

template <typename Provider>
class KeyValueRepositoryReader : public XmlReader<Provider> {
public:
    explicit KeyValueRepositoryReader(IKeyValueRepository& target) : target_(target) {}

    bool OnStartElement(const char16_t* name, const char16_t**) override {
        this->PushElement(name);
        return true;
    }
    bool OnEndElement(const char16_t* name) override {
        this->PopElement(name);
        return true;
    }
    bool OnText(const char16_t* text, size_t length) override {
        // Only the root's children are entries.
        if (this->elementStack.size() == 2)
            target_.SetValue(this->currentElement, std::u16string(text, length), false);
        return true;
    }

private:
    IKeyValueRepository& target_;
};

}  // namespace KVRepositoryImpl

template <typename Provider, typename Consumer>
class KeyValueRepository : public IKeyValueRepository {
public:
    // True when the whole file was parsed. A file that fails leaves the repository as it was: a
    // half-read repository is never in use.
    bool Load(const std::u16string& path) {
        Provider file(path);
        return LoadFrom(file, path);
    }
    // The same from a source the caller made, its bytes those of the file as it reads (unscrambled).
    [[nodiscard]] bool LoadFrom(IXmlBufferProvider& source, const std::u16string& name) {
        KVRepositoryImpl::KVMapRepository loaded = map_;
        KVRepositoryImpl::KeyValueRepositoryReader<Provider> reader(loaded);
        if (!reader.LoadFrom(source, name)) return false;
        map_ = loaded;
        return true;
    }

    bool SetValue(const std::u16string& key, const std::u16string& value, bool keepExisting) override {
        return map_.SetValue(key, value, keepExisting);
    }
    bool GetValue(const std::u16string& key, std::u16string& value) override {
        return map_.GetValue(key, value);
    }
    bool GetFirst(std::u16string& key, std::u16string& value) override { return map_.GetFirst(key, value); }
    bool GetNext(std::u16string& key, std::u16string& value) override { return map_.GetNext(key, value); }

private:
    KVRepositoryImpl::KVMapRepository map_;
};

// "kv.repos" (scrambled) and "commonsetting.dat" (plain).
using ScrambledKeyValueRepository = KeyValueRepository<XOrEncryptBufferProvider, XOrEncryptBufferConsumer>;
using PlainKeyValueRepository = KeyValueRepository<DefaultXmlBufferProvider, DefaultXmlBufferConsumer>;
