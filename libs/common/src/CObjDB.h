#pragma once
// Class wrappers of the XML object store for the class-based callers:
// CObjDB holds one document (refusing HTML pages), CObj wraps a node,
// CObjIter walks a node's children.
#include <memory>

#include "kov_obj.h"
#include "kov_obj_xml.h"

class CObj {
public:
    explicit CObj(kov_obj* node) : m_pNode(node) {}
    kov_obj* GetNode() const { return m_pNode; }
    kov_obj* GetValue(const char* key) const { return kov_obj_get_value(m_pNode, key); }
    // The text of the child under key, or null.
    const char* GetString(const char* key) const;
    // Replaces the child under key by a new child with that tag and text;
    // the new child, or null.
    kov_obj* SetString(const char* key, const char* text);

private:
    kov_obj* m_pNode;
};

class CObjIter {
public:
    CObjIter() = default;
    ~CObjIter();
    CObjIter(const CObjIter&) = delete;
    CObjIter& operator=(const CObjIter&) = delete;

    // Starts a walk over the node's children; false when it cannot.
    bool Init(kov_obj* node);
    // 0 with the next key and child, -1 at the end.
    int Next(const char** key, kov_obj** child);
    // 0 with the next child stored under tag or tag + "___n", -1 at the end.
    int NextNamed(const char* tag, kov_obj** child);

private:
    kov_obj_iter* m_pIter = nullptr;
};

class CObjDB {
public:
    // With null stats the object owns a zeroed record. With a root name an
    // empty document whose root is so named (id 0); otherwise no document.
    explicit CObjDB(kov_mem_stats* stats = nullptr, const char* root_name = nullptr);
    ~CObjDB();
    CObjDB(const CObjDB&) = delete;
    CObjDB& operator=(const CObjDB&) = delete;

    // False for null and for a text containing "</html>".
    static bool IsCompatibleXml(const char* text);

    // Replaces the document with the one parsed from text; false (and no
    // document) when the text is refused or does not parse.
    bool SetDoc(const char* text);

    // The text of the root's child under key, or null.
    const char* GetString(const char* key) const;

    // The root's wrapper (owned here, valid until the document changes), or
    // null without a document.
    CObj* GetRoot();
    kov_obj* GetRootNode() const { return m_pRoot; }
    kov_objdb* GetDoc() const { return m_pDoc; }
    kov_mem_stats* GetStats() const { return m_pStats; }
    // The reader's messages of the last SetDoc.
    const char* GetErrorText() const { return m_szError; }

private:
    void FreeDoc();

    kov_mem_stats* m_pStats;
    kov_objdb* m_pDoc = nullptr;
    kov_obj* m_pRoot = nullptr;
    std::unique_ptr<CObj> m_pRootObj;
    std::unique_ptr<kov_mem_stats> m_pOwnedStats;
    char m_szError[kov_xml_error_size] = {};
};
